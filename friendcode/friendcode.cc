#include "friendcode/friendcode.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string_view>

namespace friendcode {

namespace detail {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr uint64_t kHashTag = 0x4353474F00000000;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The text of the oldest error in OpenSSL's queue for this thread, which it empties.
std::string OpenSSLError(const char* step) {
  std::string message = std::string("md5: ") + step;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> buffer;
    ERR_error_string_n(code, buffer.data(), buffer.size());
    message += ": ";
    message += buffer.data();
  }
  ERR_clear_error();
  return message;
}

}  // namespace

base::Result<uint32_t> HashAccountId(uint64_t id) {
  uint64_t tagged = (id & 0xFFFFFFFF) | kHashTag;
  std::array<unsigned char, 8> input;
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(tagged >> 8 * i);

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context) return {0, base::Error::Failure(OpenSSLError("allocating the context"))};
  if (EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    return {0, base::Error::Failure(OpenSSLError("initialising the digest"))};
  }
  if (EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1) {
    return {0, base::Error::Failure("Couldnt hash steamid")};
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &digest_size) != 1) {
    return {0, base::Error::Failure(OpenSSLError("finishing the digest"))};
  }
  if (digest_size < 4) return {0, base::Error::Failure("Couldnt hash steamid")};
  uint32_t hash = uint32_t{digest[0]} | uint32_t{digest[1]} << 8 | uint32_t{digest[2]} << 16 |
                  uint32_t{digest[3]} << 24;
  return {hash, base::Error()};
}

uint64_t JoinHalves(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }

std::string Base32Groups(uint64_t input) {
  uint64_t v = __builtin_bswap64(input);
  std::string out;
  for (int digit = 0; digit < 13; ++digit) {
    if (digit == 4 || digit == 9) out.push_back('-');
    out.push_back(kAlphabet[v & 31]);
    v >>= 5;
  }
  return out;
}

std::string FullCode(uint64_t id) {
  base::Result<uint32_t> hash = HashAccountId(id);
  if (!hash.ok()) return "";
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    uint32_t nibble = static_cast<uint32_t>(id >> 4 * i) & 0xF;
    uint32_t bit = (hash.value >> i) & 1;
    uint32_t a = static_cast<uint32_t>(r << 4) | nibble;
    r = JoinHalves(static_cast<uint32_t>(r >> 28), a);
    r = JoinHalves(static_cast<uint32_t>(r >> 31), static_cast<uint32_t>(a << 1) | bit);
  }
  return Base32Groups(r);
}

}  // namespace detail

std::string Encode(uint64_t id) {
  std::string code = detail::FullCode(id);
  constexpr std::string_view kPrefix = "AAAA-";
  if (code.starts_with(kPrefix)) return code.substr(kPrefix.size());
  return code;
}

}  // namespace friendcode
