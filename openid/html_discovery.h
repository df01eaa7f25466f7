// Readers of the OpenID information in an HTML page's head.
//
// Both parse the page as HTML5 does (gumbo), so markup errors are repaired the way browsers
// repair them, and look only at elements inside the head; attribute values are read with their
// character references resolved. Pure functions, safe from any thread.
#ifndef FRIENDLINK_OPENID_HTML_DISCOVERY_H_
#define FRIENDLINK_OPENID_HTML_DISCOVERY_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "openid/discovered_info.h"

namespace openid {

// The content of the first meta element whose http-equiv is "X-XRDS-Location", letter case
// ignored, and which has a content attribute. Fails with "Meta X-XRDS-Location not found".
base::Result<std::string> FindXRDSLocation(std::string_view html);

// The href of the first link element whose rel is exactly "openid2.provider" as op_endpoint, and
// that of the first whose rel is exactly "openid2.local_id" as op_local_id (empty if none);
// claimed_id stays empty. Fails with "LINK with rel=openid2.provider not found".
base::Result<DiscoveredInfo> ParseHTMLLinks(std::string_view html);

}  // namespace openid

#endif  // FRIENDLINK_OPENID_HTML_DISCOVERY_H_
