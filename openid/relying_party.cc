#include "openid/relying_party.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "openid/discovery.h"
#include "openid/form.h"
#include "openid/protocol.h"

namespace openid {
namespace {

namespace asio = boost::asio;

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// The first field that an assertion must sign but openid.signed leaves out, or empty text.
std::string_view MissingSignedField(const FormValues& values) {
  const std::string signed_list = values.Get("openid.signed");
  const std::vector<std::string_view> signed_fields = Split(signed_list, ',');
  std::vector<std::string_view> required = {"op_endpoint", "return_to", "response_nonce",
                                            "assoc_handle"};
  if (!values.Get("openid.claimed_id").empty()) required.push_back("claimed_id");
  if (!values.Get("openid.identity").empty()) required.push_back("identity");
  for (std::string_view field : required) {
    if (std::find(signed_fields.begin(), signed_fields.end(), field) == signed_fields.end()) {
      return field;
    }
  }
  return {};
}

// Asks the asserting provider whether it issued the assertion values: a check_authentication
// request carrying the openid fields of the assertion, with all their values, and nothing else
// the query held. The provider is unavailable unless it answers 200; that answer's body must hold
// the lines "is_valid:true" and "ns:" + the OpenID 2.0 namespace.
asio::awaitable<base::Error> VerifyDirectly(const FetchFunction& fetch, const FormValues& values,
                                            Deadline deadline) {
  FormValues check;
  for (const auto& [name, field_values] : values.entries()) {
    if (!name.starts_with("openid.")) continue;
    for (const std::string& value : field_values) check.Add(name, value);
  }
  check.Set("openid.mode", "check_authentication");
  http::ClientRequest request;
  request.method = "POST";
  request.url = values.Get("openid.op_endpoint");
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = check.Encode();
  base::Result<http::ClientResponse> response = co_await Send(fetch, request, deadline);
  if (!response.ok()) co_return response.error;
  constexpr std::string_view kNotVerified = "Could not verify assertion with provider";
  if (response.value.status != 200) co_return base::Error::Unavailable(std::string(kNotVerified));
  const std::string namespace_line = "ns:" + std::string(kNamespace);
  bool valid = false;
  bool version = false;
  for (std::string_view line : Split(response.value.body, '\n')) {
    valid = valid || line == "is_valid:true";
    version = version || line == namespace_line;
  }
  if (!valid || !version) co_return base::Error::Failure(std::string(kNotVerified));
  co_return base::Error();
}

base::Result<std::string> Refused(base::Error error) { return {{}, std::move(error)}; }

// Checks that return_to names the address the assertion arrived at, and that every parameter
// of its query arrived with the same value.
base::Error VerifyReturnTo(const boost::urls::url_view& received, const FormValues& values) {
  std::string return_to = values.Get("openid.return_to");
  auto parsed = boost::urls::parse_uri_reference(return_to);
  if (!parsed) {
    return base::Error::Failure("parse " + base::Quote(return_to) + ": " +
                                parsed.error().message());
  }
  if (parsed->scheme() != received.scheme() ||
      parsed->encoded_host_and_port() != received.encoded_host_and_port() ||
      parsed->encoded_path() != received.encoded_path()) {
    return base::Error::Failure("Scheme, host or path don't match in return_to URL");
  }
  base::Result<FormValues> expected = ParseQuery(parsed->encoded_query());
  if (!expected.ok()) return expected.error;
  for (const auto& [name, expected_values] : expected.value.entries()) {
    std::string expected_value = expected.value.Get(name);
    std::string received_value = values.Get(name);
    if (expected_value != received_value) {
      return base::Error::Failure("URLs query params don't match: Param " + name +
                                  " different: " + expected_value + " vs " + received_value);
    }
  }
  return base::Error();
}

// The checks of an assertion's fields that Check makes before it asks the nonce store, in order;
// the first failing one gives the error.
base::Error CheckFields(const boost::urls::url_view& received, const FormValues& values) {
  if (std::string_view missing = MissingSignedField(values); !missing.empty()) {
    return base::Error::Failure(std::string(missing) + " must be signed but isn't");
  }
  if (const std::string mode = values.Get("openid.mode"); mode != "id_res") {
    return base::Error::Failure("openid.mode must be id_res but is " + base::Quote(mode));
  }
  if (base::Error error = VerifyReturnTo(received, values); !error.ok()) return error;
  if (values.Get("openid.ns") != kNamespace) return base::Error::Failure("Bad protocol version");
  if (values.Get("openid.op_endpoint").empty()) {
    return base::Error::Failure("missing openid.op_endpoint url param");
  }
  if (values.Get("openid.identity").empty()) return base::Error::Failure("no localId to verify");
  if (values.Get("openid.claimed_id").empty()) {
    return base::Error::Failure("no claimed_id to verify");
  }
  return base::Error();
}

// Checks that discovery on claimed_id, or the cache's entry for it, names op_endpoint; a
// discovery that succeeds puts the asserted information into the cache.
asio::awaitable<base::Error> VerifyDiscovered(const FetchFunction& fetch, DiscoveryCache& cache,
                                              const std::string& op_endpoint,
                                              const std::string& identity,
                                              const std::string& claimed_id, Deadline deadline) {
  const std::string claimed_id_without_fragment = claimed_id.substr(0, claimed_id.find('#'));
  const DiscoveredInfo asserted{op_endpoint, identity, claimed_id_without_fragment};
  std::optional<DiscoveredInfo> cached = cache.Get(claimed_id_without_fragment);
  if (cached && *cached == asserted) co_return base::Error();
  base::Result<DiscoveredInfo> discovered = co_await Discover(claimed_id, fetch, deadline);
  constexpr std::string_view kNotDiscovered = "Could not verify the claimed ID";
  if (discovered.error.kind() == base::Error::Kind::kUnavailable) {
    co_return base::Error::Unavailable(std::string(kNotDiscovered));
  }
  if (!discovered.ok() || discovered.value.op_endpoint != op_endpoint) {
    co_return base::Error::Failure(std::string(kNotDiscovered));
  }
  cache.Put(claimed_id_without_fragment, asserted);
  co_return base::Error();
}

}  // namespace

std::string AuthenticationURL(const DiscoveredInfo& provider, std::string_view return_to,
                              std::string_view realm) {
  std::string claimed_id(kIdentifierSelect);
  std::string identity(kIdentifierSelect);
  if (!provider.claimed_id.empty()) {
    claimed_id = provider.claimed_id;
    identity = provider.op_local_id.empty() ? provider.claimed_id : provider.op_local_id;
  }
  FormValues parameters;
  parameters.Add("openid.claimed_id", claimed_id);
  parameters.Add("openid.identity", identity);
  parameters.Add("openid.mode", "checkid_setup");
  parameters.Add("openid.ns", kNamespace);
  if (!realm.empty()) parameters.Add("openid.realm", realm);
  parameters.Add("openid.return_to", return_to);
  std::string url = provider.op_endpoint;
  url += provider.op_endpoint.find('?') == std::string::npos ? '?' : '&';
  url += parameters.Encode();
  return url;
}

RelyingParty::RelyingParty(FetchFunction fetch) : fetch_(std::move(fetch)) {}

asio::awaitable<base::Result<Assertion>> RelyingParty::Check(std::string_view full_url,
                                                             NonceStore& nonces) const {
  base::Result<Assertion> checked;
  auto received = boost::urls::parse_uri(full_url);
  if (!received) {
    checked.error =
        base::Error::Failure("parse " + base::Quote(full_url) + ": " + received.error().message());
    co_return checked;
  }
  base::Result<FormValues> query = ParseQuery(received->encoded_query());
  if (!query.ok()) {
    checked.error = query.error;
    co_return checked;
  }
  checked.error = CheckFields(*received, query.value);
  if (!checked.ok()) co_return checked;
  Assertion& assertion = checked.value;
  assertion.op_endpoint = query.value.Get("openid.op_endpoint");
  assertion.identity = query.value.Get("openid.identity");
  assertion.claimed_id = query.value.Get("openid.claimed_id");
  assertion.nonce = query.value.Get("openid.response_nonce");
  assertion.values = std::move(query.value);
  checked.error = co_await nonces.Check(assertion.op_endpoint, assertion.nonce);
  co_return checked;
}

asio::awaitable<base::Result<std::string>> RelyingParty::Confirm(const Assertion& assertion,
                                                                 DiscoveryCache& cache,
                                                                 NonceStore& nonces) const {
  const Deadline deadline = DeadlineFromNow();
  const base::Error confirmed = co_await VerifyDirectly(fetch_, assertion.values, deadline);
  if (!confirmed.ok()) co_return Refused(confirmed);
  const base::Error discovered = co_await VerifyDiscovered(
      fetch_, cache, assertion.op_endpoint, assertion.identity, assertion.claimed_id, deadline);
  if (!discovered.ok()) co_return Refused(discovered);

  // Recorded only now that the provider has confirmed the assertion: a nonce that anyone could
  // make up is never kept, and cannot be used up ahead of the member's own sign-in. Of two
  // confirmed uses of one assertion, the store takes one.
  const base::Error accepted = co_await nonces.Accept(assertion.op_endpoint, assertion.nonce);
  if (!accepted.ok()) co_return Refused(accepted);
  base::Result<std::string> result;
  result.value = assertion.claimed_id;
  co_return result;
}

}  // namespace openid
