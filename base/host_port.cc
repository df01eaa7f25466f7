#include "base/host_port.h"

#include <algorithm>

namespace base {

namespace {

constexpr uint32_t kHighestPort = 65535;

Result<HostPort> Fail(std::string_view reason) {
  return {HostPort{}, Error::Failure(std::string(reason))};
}

bool Holds(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address, PortRule rule) {
  const bool required = rule == PortRule::kRequired;
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  if (required && !Holds(address, ':')) return Fail(kMissingPort);
  HostPort parts;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    parts.host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (rest.empty() && !required) return Result<HostPort>{parts, Error()};
    if (!rest.starts_with(':')) return Fail(kMissingPort);
    parts.port = rest.substr(1);
    if (Holds(*parts.port, ':')) return Fail(kTooManyColons);
  } else {
    const size_t colon = address.rfind(':');
    const bool host_alone = colon == std::string_view::npos || Holds(address.substr(0, colon), ':');
    if (host_alone && !required) return Result<HostPort>{HostPort{address, std::nullopt}, Error()};
    if (host_alone) return Fail(kTooManyColons);
    parts.host = address.substr(0, colon);
    parts.port = address.substr(colon + 1);
  }
  const std::string_view port = parts.port.value_or("");
  if (parts.host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return Fail("unexpected bracket in address");
  }
  return Result<HostPort>{parts, Error()};
}

std::optional<uint16_t> ParsePort(std::string_view digits, uint16_t lowest) {
  if (digits.empty()) return std::nullopt;
  uint32_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = std::min(number * 10 + static_cast<uint32_t>(c - '0'), kHighestPort + 1);
  }
  if (number < lowest || number > kHighestPort) return std::nullopt;
  return static_cast<uint16_t>(number);
}

}  // namespace base
