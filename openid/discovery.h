// Discovery: finds the OpenID 2.0 provider endpoint of an identifier.
//
// NormalizeIdentifier turns what a user or an assertion gives into the URL to discover on.
// Discover normalises, then tries Yadis (an XRDS document found through the X-XRDS-Location
// header, a meta X-XRDS-Location element of an HTML answer, or an answer that is itself XRDS);
// if any Yadis step fails, its error is dropped and HTML discovery (the openid2.provider and
// openid2.local_id links of the page's head) decides. Yadis yields no claimed identifier; HTML
// discovery yields the URL finally reached after redirects as the claimed identifier.
//
// Discover makes one to three requests through fetch, one after the other, all of them done by
// the deadline given (see fetch.h); it waits for them on the awaiting coroutine's loop without
// blocking it. It keeps no state: coroutines on several loops may discover at once. Errors carry
// the normalisation message, the transport error of the HTML discovery's request as the client
// reported it (or Send's, when no time was left for it), or "LINK with rel=openid2.provider not
// found". Since HTML discovery has the last word, its request decides the kind: a transport
// error, the time limit, or an answer other than 200 without the provider link is
// Error::Unavailable; a normalisation failure or a page of status 200 without the link is
// Error::Failure.
#ifndef FRIENDLINK_OPENID_DISCOVERY_H_
#define FRIENDLINK_OPENID_DISCOVERY_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "openid/discovered_info.h"
#include "openid/fetch.h"

namespace openid {

// The identifier id as a URL: white space trimmed, "http://" put in front unless it starts with
// "http://" or "https://", the fragment dropped, an empty path made "/". Fails with "No id
// provided", "XRI identifiers not supported" (an id starting with "xri://", one of "=@+$!" or
// "(") or "Invalid address provided as id" (not an absolute URL with a host).
base::Result<std::string> NormalizeIdentifier(std::string_view id);

// The provider endpoint of id, by deadline. id's text and fetch must stay alive until the awaited
// call returns.
boost::asio::awaitable<base::Result<DiscoveredInfo>> Discover(std::string_view id,
                                                              const FetchFunction& fetch,
                                                              Deadline deadline);

}  // namespace openid

#endif  // FRIENDLINK_OPENID_DISCOVERY_H_
