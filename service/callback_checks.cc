#include "service/callback_checks.h"

#include <charconv>
#include <utility>

#include <boost/url/parse.hpp>

#include "base/quote.h"
#include "openid/form.h"

namespace service {

namespace {

bool HasControlByte(std::string_view text) {
  for (unsigned char byte : text) {
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

SteamCommunity SteamCommunityOf(std::string op_endpoint, std::string_view provider_id) {
  SteamCommunity steam{std::move(op_endpoint), ""};
  auto provider = boost::urls::parse_uri(provider_id);
  if (provider) steam.host = provider->encoded_host_and_port();
  return steam;
}

std::optional<uint64_t> SteamIdOf(std::string_view claimed_id, const SteamCommunity& steam) {
  const std::string path = steam.host + "/openid/id/";
  std::string_view digits;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (claimed_id.starts_with(scheme) && claimed_id.substr(scheme.size()).starts_with(path)) {
      digits = claimed_id.substr(scheme.size() + path.size());
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t id = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return static_cast<uint64_t>(id);
}

base::Error CheckSteamSender(std::string_view query, const SteamCommunity& steam) {
  base::Result<openid::FormValues> parsed = openid::ParseQuery(query);
  if (!parsed.ok()) return base::Error();
  for (const auto& [name, values] : parsed.value.entries()) {
    // A control byte in any name could hide an openid parameter from one of the two readers.
    if (HasControlByte(name)) {
      return base::Error::Failure("control byte in parameter " + base::Quote(name));
    }
    if (!name.starts_with("openid.")) continue;
    if (values.size() > 1) return base::Error::Failure("repeated parameter " + base::Quote(name));
    if (HasControlByte(values.front())) {
      return base::Error::Failure("control byte in the value of " + base::Quote(name));
    }
  }
  const std::string endpoint = parsed.value.Get("openid.op_endpoint");
  if (!endpoint.empty() && endpoint != steam.op_endpoint) {
    return base::Error::Failure("assertion from another provider: " + base::Quote(endpoint));
  }
  const std::string claimed_id = parsed.value.Get("openid.claimed_id");
  if (!claimed_id.empty() && !SteamIdOf(claimed_id, steam)) {
    return base::Error::Failure("claimed identifier not of Steam Community: " +
                                base::Quote(claimed_id));
  }
  return base::Error();
}

bool IsCancelledSignIn(std::string_view query) {
  base::Result<openid::FormValues> parsed = openid::ParseQuery(query);
  return parsed.ok() && parsed.value.Get("openid.mode") == "cancel";
}

}  // namespace service
