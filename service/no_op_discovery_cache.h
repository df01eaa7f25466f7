// NoOpDiscoveryCache: the discovery cache the service hands to the relying party. It keeps
// nothing, so every verification discovers the claimed identifier afresh. It has no state and
// is safe to use from any number of threads.
#ifndef FRIENDLINK_SERVICE_NO_OP_DISCOVERY_CACHE_H_
#define FRIENDLINK_SERVICE_NO_OP_DISCOVERY_CACHE_H_

#include <optional>
#include <string_view>

#include "openid/discovery_cache.h"

namespace service {

class NoOpDiscoveryCache final : public openid::DiscoveryCache {
 public:
  void Put(std::string_view, const openid::DiscoveredInfo&) override {}
  std::optional<openid::DiscoveredInfo> Get(std::string_view) override { return std::nullopt; }
};

}  // namespace service

#endif  // FRIENDLINK_SERVICE_NO_OP_DISCOVERY_CACHE_H_
