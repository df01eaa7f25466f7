// RelyingParty: the OpenID 2.0 relying party of the service (checkid_setup and stateless
// verification; it never associates with a provider).
//
// AuthenticationURL builds the authentication request the browser is sent to, from what
// discovery found for the provider. A positive assertion that came back to the return address is
// verified in two steps, so that the caller can make checks of its own between them. Check makes
// every check that needs no request, in this order: the URL and its query parse; openid.signed
// covers the fields that must be signed; openid.mode is id_res; openid.return_to matches the URL
// received; openid.ns is OpenID 2.0; the endpoint, identity and claimed identifier are present; the
// nonce store would accept the response nonce. Confirm then asks the provider: direct verification
// (a request carrying the assertion's openid fields only), then discovery on the claimed identifier
// (through the cache), which must name the asserting endpoint; last, the nonce store records the
// nonce, so that only an assertion the provider confirmed uses its nonce up. The first failing
// step ends verification with its message.
//
// Errors tell by their kind who is to blame: Error::Unavailable when the provider could not be
// reached or did not answer as a working provider does (a transport error, the time limit, or an
// answer other than 200 during discovery or direct verification), Error::Failure for everything
// else, an assertion that is wrong or refused included.
//
// Confirm waits, on the awaiting coroutine's loop and without blocking it, while it makes its
// requests (one POST and a discovery of one to three GETs), all of them within one time limit
// (fetch.h); Check and Confirm wait likewise while they ask the nonce store. A RelyingParty keeps
// no per-request state: one instance serves coroutines on several loops at once, provided its
// FetchFunction and the caches and stores passed to it are thread-safe. The texts, assertion, cache
// and store passed to a call must stay alive until the awaited call returns.
#ifndef FRIENDLINK_OPENID_RELYING_PARTY_H_
#define FRIENDLINK_OPENID_RELYING_PARTY_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "openid/discovered_info.h"
#include "openid/discovery_cache.h"
#include "openid/fetch.h"
#include "openid/form.h"
#include "openid/nonce_store.h"

namespace openid {

// A positive assertion that passed RelyingParty::Check: its query's parameters, and the first
// values of the fields that Confirm uses.
struct Assertion {
  FormValues values;
  std::string op_endpoint;
  std::string identity;
  std::string claimed_id;
  std::string nonce;
};

// The URL of the checkid_setup request to the provider that discovery described as provider:
// its endpoint, "?" (or "&" when the endpoint has a query already) and the request's parameters,
// form-encoded in ascending order of name. When discovery yielded no claimed identifier, the
// request lets the provider select the identity. openid.realm is left out when realm is empty.
std::string AuthenticationURL(const DiscoveredInfo& provider, std::string_view return_to,
                              std::string_view realm);

class RelyingParty {
 public:
  // A relying party that sends its requests through fetch.
  explicit RelyingParty(FetchFunction fetch = http::AsyncFetch);

  // The assertion that arrived at full_url (scheme, host, path and query as the browser
  // requested it), once it passed every check that needs no request. Fails with the message of
  // the first failing check: a URL parser error, "NAME must be signed but isn't", "openid.mode
  // must be id_res but is \"MODE\"", "Scheme, host or path don't match in return_to URL", "URLs
  // query params don't match: Param NAME different: EXPECTED vs RECEIVED", "Bad protocol
  // version", "missing openid.op_endpoint url param", "no localId to verify", "no claimed_id to
  // verify", or the nonce store's error.
  boost::asio::awaitable<base::Result<Assertion>> Check(std::string_view full_url,
                                                        NonceStore& nonces) const;

  // The verified claimed identifier of assertion, as Check gave it. Fails with a transport error
  // or "Could not verify assertion with provider" (Unavailable also when the provider answered
  // other than 200), "Could not verify the claimed ID" (Unavailable when the discovery was), or
  // the nonce store's error, when another acceptance recorded the nonce since Check.
  boost::asio::awaitable<base::Result<std::string>> Confirm(const Assertion& assertion,
                                                            DiscoveryCache& cache,
                                                            NonceStore& nonces) const;

 private:
  FetchFunction fetch_;
};

}  // namespace openid

#endif  // FRIENDLINK_OPENID_RELYING_PARTY_H_
