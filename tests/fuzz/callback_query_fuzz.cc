// Fuzzes what the sign-in callback reads from its query before any outgoing request: the
// sender check, the SteamID64 of a claimed identifier, the query parser and the nonce store.
//
// A query that parses must survive being encoded and parsed again. A query the sender check
// passes holds each openid parameter once, Steam's endpoint or none, and a Steam identity or
// none. An identity that gives a SteamID64 gives it again when written in plain decimal. A
// nonce, the whole input or the query's openid.response_nonce, passes a store's check with a
// fixed clock exactly when the store then accepts it, which is exactly when its length and time
// are valid and the time is at most a minute old and at most five minutes ahead; it is then
// refused as used, accepted for another endpoint and shown in the dump unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "openid/form.h"
#include "openid/nonce_store.h"
#include "service/callback_checks.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/await.h"

namespace {

const service::SteamCommunity kSteam{"https://steamcommunity.com/openid/login",
                                     "steamcommunity.com"};
constexpr std::string_view kIdentityPrefix = "https://steamcommunity.com/openid/id/";

// The store's clock; nonces of this time back to a minute before it are fresh.
constexpr std::chrono::sys_seconds kNow =
    std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + std::chrono::hours(12);
// The nonce time texts of kNow - openid::kMaxNonceAge and kNow + openid::kMaxNonceLead; fixed
// width, so they order like the times.
constexpr std::string_view kOldestFreshTime = "2024-05-01T11:59:00Z";
constexpr std::string_view kNewestFreshTime = "2024-05-01T12:05:00Z";
constexpr std::string_view kEndpoint = "https://a.example/login";
constexpr std::string_view kOtherEndpoint = "https://b.example/login";

void CheckSteamId(std::string_view claimed_id) {
  const std::optional<uint64_t> id = service::SteamIdOf(claimed_id, kSteam);
  if (!id) return;
  FUZZ_CHECK(*id <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  FUZZ_CHECK(service::SteamIdOf(std::string(kIdentityPrefix) + std::to_string(*id), kSteam) == id);
}

void CheckNonce(std::string_view nonce) {
  openid::MemoryNonceStore store([] { return std::chrono::system_clock::time_point(kNow); });
  const base::Error checked = Await(store.Check(kEndpoint, nonce));
  const base::Error accepted = Await(store.Accept(kEndpoint, nonce));
  FUZZ_CHECK(checked.message() == accepted.message());
  const bool valid_length = nonce.size() >= 20 && nonce.size() <= 256;
  FUZZ_CHECK((accepted.message() == "Invalid nonce") == !valid_length);
  if (!accepted.ok()) {
    const std::string& message = accepted.message();
    FUZZ_CHECK(message == "Invalid nonce" || message.starts_with("parsing time ") ||
               message.starts_with("Nonce too old: ") ||
               message.starts_with("Nonce from the future: "));
    FUZZ_CHECK(!message.starts_with("Nonce too old: ") || nonce.substr(0, 20) < kOldestFreshTime);
    FUZZ_CHECK(!message.starts_with("Nonce from the future: ") ||
               nonce.substr(0, 20) > kNewestFreshTime);
    FUZZ_CHECK(store.Size() == 0u);
    return;
  }
  FUZZ_CHECK(nonce.substr(0, 20) >= kOldestFreshTime);
  FUZZ_CHECK(nonce.substr(0, 20) <= kNewestFreshTime);
  FUZZ_CHECK(Await(store.Check(kEndpoint, nonce)).message() == "Nonce already used");
  FUZZ_CHECK(Await(store.Accept(kEndpoint, nonce)).message() == "Nonce already used");
  FUZZ_CHECK(Await(store.Accept(kOtherEndpoint, nonce)).ok());
  FUZZ_CHECK(store.Size() == 2u);
}

void CheckQuery(std::string_view query) {
  const base::Result<openid::FormValues> parsed = openid::ParseQuery(query);
  const bool sender_passed = service::CheckSteamSender(query, kSteam).ok();
  if (!parsed.ok()) {
    FUZZ_CHECK(sender_passed);
    return;
  }
  const base::Result<openid::FormValues> reparsed = openid::ParseQuery(parsed.value.Encode());
  FUZZ_CHECK(reparsed.ok());
  FUZZ_CHECK(reparsed.value.entries() == parsed.value.entries());

  const std::string claimed_id = parsed.value.Get("openid.claimed_id");
  CheckSteamId(claimed_id);
  if (sender_passed) {
    for (const auto& [name, values] : parsed.value.entries()) {
      FUZZ_CHECK(!name.starts_with("openid.") || values.size() == 1);
    }
    const std::string endpoint = parsed.value.Get("openid.op_endpoint");
    FUZZ_CHECK(endpoint.empty() || endpoint == kSteam.op_endpoint);
    FUZZ_CHECK(claimed_id.empty() || service::SteamIdOf(claimed_id, kSteam));
  }
  CheckNonce(parsed.value.Get("openid.response_nonce"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The callback hands the query over from the request, where it is a std::string.
  CheckQuery(std::string(input));
  CheckSteamId(input);
  CheckNonce(input);
  return 0;
}
