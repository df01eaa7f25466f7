#include "service/api_key.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <boost/beast/core/string.hpp>

#include "service/answers.h"

namespace service {

namespace {

constexpr std::string_view kScheme = "Bearer";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Hash(std::string_view text) {
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

bool CarriesAPIKey(const http::Request& r, std::string_view key) {
  if (key.empty()) return true;
  if (r.headers.Count("Authorization") != 1) return false;
  const std::string_view credentials = r.headers.Get("Authorization");
  const size_t space = credentials.find(' ');
  if (space == std::string_view::npos ||
      !boost::beast::iequals(credentials.substr(0, space), kScheme))
    return false;
  const size_t token = credentials.find_first_not_of(' ', space);
  const std::string_view given =
      token == std::string_view::npos ? std::string_view() : credentials.substr(token);
  const Digest expected = Hash(key);
  return CRYPTO_memcmp(Hash(given).data(), expected.data(), expected.size()) == 0;
}

void RefuseWithoutAPIKey(http::ResponseWriter& w) {
  w.Header().set(boost::beast::http::field::www_authenticate, kScheme);
  Answer(w, kUnauthorized);
}

}  // namespace service
