// DiscoveredInfo: what discovery on an identifier tells about it.
//
// A plain value. Any of the texts may be empty: XRDS discovery yields no claimed identifier, and
// an OP identifier carries no OP-local identifier.
#ifndef FRIENDLINK_OPENID_DISCOVERED_INFO_H_
#define FRIENDLINK_OPENID_DISCOVERED_INFO_H_

#include <string>

namespace openid {

struct DiscoveredInfo {
  // The URL of the provider's endpoint that accepts authentication requests.
  std::string op_endpoint;
  // The identifier the provider knows the user by, where it differs from the claimed one.
  std::string op_local_id;
  // The claimed identifier, without fragment.
  std::string claimed_id;

  bool operator==(const DiscoveredInfo&) const = default;
};

}  // namespace openid

#endif  // FRIENDLINK_OPENID_DISCOVERED_INFO_H_
