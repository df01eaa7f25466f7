#include "service/steam_discovery.h"

#include <utility>

#include "base/quote.h"
#include "openid/discovery.h"

namespace service {

SteamDiscovery::SteamDiscovery(std::string provider_id, std::string op_endpoint,
                               openid::FetchFunction fetch, Clock now)
    : provider_id_(std::move(provider_id)),
      op_endpoint_(std::move(op_endpoint)),
      fetch_(std::move(fetch)),
      now_(std::move(now)) {}

boost::asio::awaitable<base::Result<openid::DiscoveredInfo>> SteamDiscovery::Provider() {
  base::Result<openid::DiscoveredInfo> provider;
  if (std::optional<openid::DiscoveredInfo> kept = Fresh(now_())) {
    provider.value = std::move(*kept);
    co_return provider;
  }
  const openid::Deadline deadline = openid::DeadlineFromNow();
  provider = co_await openid::Discover(provider_id_, fetch_, deadline);
  if (!provider.ok()) co_return provider;
  if (provider.value.op_endpoint != op_endpoint_) {
    provider.error = base::Error::Failure("discovery named another OP endpoint: " +
                                          base::Quote(provider.value.op_endpoint));
    co_return provider;
  }
  Keep(provider.value, now_());
  co_return provider;
}

std::optional<openid::DiscoveredInfo> SteamDiscovery::Fresh(TimePoint now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!kept_ || now - discovered_at_ >= kLifetime) return std::nullopt;
  return kept_;
}

void SteamDiscovery::Keep(const openid::DiscoveredInfo& info, TimePoint now) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_ = info;
  discovered_at_ = now;
}

}  // namespace service
