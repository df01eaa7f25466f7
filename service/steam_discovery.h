// SteamDiscovery: where the sign-in sends members, Steam Community's provider information as
// discovery on its provider identifier finds it, kept for kLifetime so that members' clicks do
// not each ask Steam.
//
// Provider gives the kept information while it is fresh, and otherwise discovers anew (one to
// three requests, within openid::kTimeLimit). Members are sent only to the configured OP
// endpoint: a discovery that names another one fails with "discovery named another OP endpoint:
// \"URL\"". A failed discovery is not kept, so the next call discovers again.
//
// Provider may be called from coroutines on several loops at once. One mutex guards the kept
// information; it is held only while that is read or replaced, never across a discovery nor
// while the clock is read. Calls that find nothing fresh at the same moment each discover.
#ifndef FRIENDLINK_SERVICE_STEAM_DISCOVERY_H_
#define FRIENDLINK_SERVICE_STEAM_DISCOVERY_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/client.h"
#include "openid/discovered_info.h"
#include "openid/fetch.h"

namespace service {

class SteamDiscovery {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::minutes kLifetime{10};

  // Discovery on provider_id through fetch, whose endpoint must be op_endpoint; the current time
  // is read from now.
  SteamDiscovery(std::string provider_id, std::string op_endpoint,
                 openid::FetchFunction fetch = http::AsyncFetch,
                 Clock now = std::chrono::steady_clock::now);

  SteamDiscovery(const SteamDiscovery&) = delete;
  SteamDiscovery& operator=(const SteamDiscovery&) = delete;

  // Steam's provider information, kept or discovered. Fails with the discovery's error and kind,
  // or as above.
  boost::asio::awaitable<base::Result<openid::DiscoveredInfo>> Provider();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The kept information if it was discovered less than kLifetime before now.
  std::optional<openid::DiscoveredInfo> Fresh(TimePoint now);
  void Keep(const openid::DiscoveredInfo& info, TimePoint now);

  const std::string provider_id_;
  const std::string op_endpoint_;
  const openid::FetchFunction fetch_;
  const Clock now_;
  std::mutex mutex_;
  // The last discovery that succeeded, and when. Guarded by mutex_.
  std::optional<openid::DiscoveredInfo> kept_;
  TimePoint discovered_at_{};
};

}  // namespace service

#endif  // FRIENDLINK_SERVICE_STEAM_DISCOVERY_H_
