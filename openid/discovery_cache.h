// DiscoveryCache: where the relying party keeps the discovered information of claimed
// identifiers between verifications.
//
// The relying party calls Get before it runs discovery on a claimed identifier and Put after a
// discovery whose endpoint matched the assertion. The application supplies the implementation
// and decides whether and how long anything is kept. Implementations must be safe to call from
// many threads at once, since verifications run concurrently.
#ifndef FRIENDLINK_OPENID_DISCOVERY_CACHE_H_
#define FRIENDLINK_OPENID_DISCOVERY_CACHE_H_

#include <optional>
#include <string_view>

#include "openid/discovered_info.h"

namespace openid {

class DiscoveryCache {
 public:
  virtual ~DiscoveryCache() = default;
  // Offers info as the discovered information of the claimed identifier id (without fragment).
  virtual void Put(std::string_view id, const DiscoveredInfo& info) = 0;
  // The information kept for id, if any.
  virtual std::optional<DiscoveredInfo> Get(std::string_view id) = 0;
};

}  // namespace openid

#endif  // FRIENDLINK_OPENID_DISCOVERY_CACHE_H_
