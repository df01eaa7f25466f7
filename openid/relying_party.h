// RelyingParty: the OpenID 2.0 relying party of the service (checkid_setup and stateless
// verification; it never associates with a provider).
//
// RedirectURL discovers the provider and builds the authentication request the browser is sent
// to. Verify checks a positive assertion that came back to the return address, in this order:
// the URL and its query parse; openid.signed covers the fields that must be signed; openid.mode
// is id_res; the provider confirms the assertion by direct verification (a request carrying the
// assertion's openid fields only); openid.return_to matches the URL received; openid.ns is
// OpenID 2.0; the endpoint, identity and claimed identifier are present; discovery on the
// claimed identifier (through the cache) names the asserting endpoint; the nonce store accepts
// the response nonce. The first failing step ends verification with its message.
//
// Errors tell by their kind who is to blame: Error::Unavailable when the provider could not be
// reached or did not answer as a working provider does (a transport error, the time limit, or an
// answer other than 200 during discovery or direct verification), Error::Failure for everything
// else, an assertion that is wrong or refused included.
//
// Both calls wait, on the awaiting coroutine's loop and without blocking it, while they make their
// requests (discovery: one to three GETs; verification: one POST and a discovery), all requests of
// one call within one time limit (fetch.h). A RelyingParty keeps no per-request state: one instance
// serves coroutines on several loops at once, provided its FetchFunction and the caches and stores
// passed to Verify are thread-safe. The texts, cache and store passed to a call must stay alive
// until the awaited call returns.
#ifndef FRIENDLINK_OPENID_RELYING_PARTY_H_
#define FRIENDLINK_OPENID_RELYING_PARTY_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "openid/discovery_cache.h"
#include "openid/fetch.h"
#include "openid/nonce_store.h"

namespace openid {

class RelyingParty {
 public:
  // A relying party that sends its requests through fetch.
  explicit RelyingParty(FetchFunction fetch = http::AsyncFetch);

  // The URL of the checkid_setup request for provider_id: the discovered endpoint, "?" (or "&"
  // when the endpoint has a query already) and the request's parameters, form-encoded in
  // ascending order of name. When discovery yields no claimed identifier, the request lets the
  // provider select the identity. openid.realm is left out when realm is empty. Fails with the
  // discovery's error and kind.
  boost::asio::awaitable<base::Result<std::string>> RedirectURL(std::string_view provider_id,
                                                                std::string_view return_to,
                                                                std::string_view realm) const;

  // The verified claimed identifier of the assertion that arrived at full_url (scheme, host,
  // path and query as the browser requested it). Fails with the message of the first failing
  // step: a URL parser error, "NAME must be signed but isn't", "openid.mode must be id_res but
  // is \"MODE\"", a transport error or "Could not verify assertion with provider" (Unavailable
  // also when the provider answered other than 200), "Scheme, host or path don't match in
  // return_to URL", "URLs query params don't match: Param NAME different: EXPECTED vs
  // RECEIVED", "Bad protocol version", "missing openid.op_endpoint url param", "no localId to
  // verify", "no claimed_id to verify", "Could not verify the claimed ID" (Unavailable when the
  // discovery was), or the nonce store's error.
  boost::asio::awaitable<base::Result<std::string>> Verify(std::string_view full_url,
                                                           DiscoveryCache& cache,
                                                           NonceStore& nonces) const;

 private:
  FetchFunction fetch_;
};

}  // namespace openid

#endif  // FRIENDLINK_OPENID_RELYING_PARTY_H_
