// ParseXRDS: finds the OpenID 2.0 service in a Yadis XRDS document.
//
// The document's last XRD element is read (earlier ones describe identifiers that redirected to
// it). Element names are matched without their namespace prefix. The first service typed as an
// OP identifier gives the endpoint (its URI) and no OP-local identifier; failing that, the first
// service typed as a claimed identifier gives the endpoint and the OP-local identifier (its
// LocalID). URIs and identifiers are trimmed of surrounding white space. An XRDS document never
// names the claimed identifier, so the result's claimed_id is empty.
//
// Errors: the XML parser's message for a malformed document, "XRDS document missing XRD tag",
// or "Could not find a compatible service". Pure function, safe from any thread.
#ifndef FRIENDLINK_OPENID_XRDS_H_
#define FRIENDLINK_OPENID_XRDS_H_

#include <string_view>

#include "base/result.h"
#include "openid/discovered_info.h"

namespace openid {

base::Result<DiscoveredInfo> ParseXRDS(std::string_view document);

}  // namespace openid

#endif  // FRIENDLINK_OPENID_XRDS_H_
