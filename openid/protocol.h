// The fixed URIs of the OpenID 2.0 protocol.
#ifndef FRIENDLINK_OPENID_PROTOCOL_H_
#define FRIENDLINK_OPENID_PROTOCOL_H_

#include <string_view>

namespace openid {

// The value of openid.ns in every OpenID 2.0 message.
inline constexpr std::string_view kNamespace = "http://specs.openid.net/auth/2.0";
// The claimed identifier and identity of a request that lets the provider choose the user.
inline constexpr std::string_view kIdentifierSelect =
    "http://specs.openid.net/auth/2.0/identifier_select";
// The XRDS service type of an OP identifier (the provider's own identifier).
inline constexpr std::string_view kServerType = "http://specs.openid.net/auth/2.0/server";
// The XRDS service type of a claimed identifier (a user's identifier).
inline constexpr std::string_view kSignonType = "http://specs.openid.net/auth/2.0/signon";

}  // namespace openid

#endif  // FRIENDLINK_OPENID_PROTOCOL_H_
