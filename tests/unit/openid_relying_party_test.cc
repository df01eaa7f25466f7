#include <gtest/gtest.h>

#include "openid/form.h"
#include "openid/relying_party.h"
#include "tests/unit/await.h"
#include "tests/unit/openid_fake_web.h"

namespace openid {
namespace {

constexpr char kSignon[] = "http://specs.openid.net/auth/2.0/signon";
constexpr char kEndpoint[] = "https://op.test/openid/login";
constexpr char kClaimedId[] = "https://op.test/openid/id/76561197960287930";
constexpr char kReturnTo[] = "http://friendlink.test/openidcallback";
constexpr char kRealm[] = "http://friendlink.test/";
constexpr char kValidAnswer[] = "ns:http://specs.openid.net/auth/2.0\nis_valid:true\n";

// 2026-03-01T12:00:00Z, the time of every nonce below.
const std::chrono::system_clock::time_point kNoon =
    std::chrono::sys_days(std::chrono::year(2026) / std::chrono::March / 1) +
    std::chrono::hours(12);

TEST(AuthenticationURLTest, AsksTheEndpointToSelectTheIdentity) {
  const std::string select = "http%3A%2F%2Fspecs.openid.net%2Fauth%2F2.0%2Fidentifier_select";
  const std::string tail =
      "&openid.mode=checkid_setup&openid.ns=http%3A%2F%2Fspecs.openid.net%2Fauth%2F2.0";
  struct Case {
    std::string endpoint;
    std::string realm;
    std::string url;
  };
  const Case cases[] = {
      {kEndpoint, kRealm,
       std::string(kEndpoint) + "?openid.claimed_id=" + select + "&openid.identity=" + select +
           tail +
           "&openid.realm=http%3A%2F%2Ffriendlink.test%2F"
           "&openid.return_to=http%3A%2F%2Ffriendlink.test%2Fopenidcallback"},
      {"https://op.test/login?lang=en", kRealm,
       "https://op.test/login?lang=en&openid.claimed_id=" + select + "&openid.identity=" + select +
           tail +
           "&openid.realm=http%3A%2F%2Ffriendlink.test%2F"
           "&openid.return_to=http%3A%2F%2Ffriendlink.test%2Fopenidcallback"},
      {kEndpoint, "",
       std::string(kEndpoint) + "?openid.claimed_id=" + select + "&openid.identity=" + select +
           tail + "&openid.return_to=http%3A%2F%2Ffriendlink.test%2Fopenidcallback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AuthenticationURL(DiscoveredInfo{c.endpoint, "", ""}, kReturnTo, c.realm), c.url);
  }
}

TEST(AuthenticationURLTest, NamesTheClaimedIdentifierThatDiscoveryFound) {
  struct Case {
    std::string local_id;
    std::string identity;
  };
  const Case cases[] = {
      {"", "https%3A%2F%2Fid.test%2Fme"},
      {"https://op.test/u/1", "https%3A%2F%2Fop.test%2Fu%2F1"},
  };
  for (const Case& c : cases) {
    const DiscoveredInfo provider{"https://op.test/login", c.local_id, "https://id.test/me"};
    EXPECT_EQ(AuthenticationURL(provider, kReturnTo, kRealm),
              "https://op.test/login?openid.claimed_id=https%3A%2F%2Fid.test%2Fme"
              "&openid.identity=" +
                  c.identity +
                  "&openid.mode=checkid_setup"
                  "&openid.ns=http%3A%2F%2Fspecs.openid.net%2Fauth%2F2.0"
                  "&openid.realm=http%3A%2F%2Ffriendlink.test%2F"
                  "&openid.return_to=http%3A%2F%2Ffriendlink.test%2Fopenidcallback");
  }
}

// Records what the relying party asks of the cache and answers with a set entry.
class RecordingCache : public DiscoveryCache {
 public:
  void Put(std::string_view id, const DiscoveredInfo& info) override {
    puts.emplace_back(std::string(id), info);
  }
  std::optional<DiscoveredInfo> Get(std::string_view id) override {
    gets.emplace_back(id);
    return entry;
  }

  std::optional<DiscoveredInfo> entry;
  std::vector<std::string> gets;
  std::vector<std::pair<std::string, DiscoveredInfo>> puts;
};

// Verification as the callback makes it: Check, then Confirm.
boost::asio::awaitable<base::Result<std::string>> Verify(FetchFunction fetch, std::string url,
                                                         DiscoveryCache& cache,
                                                         NonceStore& nonces) {
  const RelyingParty party(std::move(fetch));
  base::Result<Assertion> assertion = co_await party.Check(url, nonces);
  base::Result<std::string> claimed_id;
  if (!assertion.ok()) {
    claimed_id.error = assertion.error;
    co_return claimed_id;
  }
  co_return co_await party.Confirm(assertion.value, cache, nonces);
}

// A positive assertion as the provider sends it, the provider answering direct verification
// and discovery on the claimed identifier.
class VerifyTest : public testing::Test {
 protected:
  VerifyTest() : nonces_([] { return kNoon; }) {
    assertion_.Add("openid.ns", "http://specs.openid.net/auth/2.0");
    assertion_.Add("openid.mode", "id_res");
    assertion_.Add("openid.op_endpoint", kEndpoint);
    assertion_.Add("openid.claimed_id", kClaimedId);
    assertion_.Add("openid.identity", kClaimedId);
    assertion_.Add("openid.return_to", kReturnTo);
    assertion_.Add("openid.response_nonce", "2026-03-01T12:00:00ZkV3x9w");
    assertion_.Add("openid.assoc_handle", "1234567890");
    assertion_.Add("openid.signed",
                   "signed,op_endpoint,claimed_id,identity,return_to,response_nonce,assoc_handle");
    assertion_.Add("openid.sig", "c2lnbmF0dXJl+/=");
    web_.Serve(kEndpoint, "text/plain", kValidAnswer);
    web_.Serve(kClaimedId, "application/xrds+xml", XRDSDocument(kSignon, kEndpoint));
  }

  std::string AssertionURL() const { return std::string(kReturnTo) + "?" + assertion_.Encode(); }

  base::Result<std::string> Verify(const std::string& url) {
    return Await(openid::Verify(web_.Fetch(), url, cache_, nonces_));
  }

  FormValues assertion_;
  FakeWeb web_;
  RecordingCache cache_;
  MemoryNonceStore nonces_;
};

TEST_F(VerifyTest, AcceptsAValidAssertion) {
  base::Result<std::string> claimed = Verify(AssertionURL());
  ASSERT_TRUE(claimed.ok()) << claimed.error.message();
  EXPECT_EQ(claimed.value, kClaimedId);
  EXPECT_EQ(web_.Log(), (std::vector<std::string>{std::string("POST ") + kEndpoint,
                                                  std::string("GET ") + kClaimedId}));

  const http::ClientRequest& check = web_.requests[0];
  EXPECT_EQ(check.headers,
            (decltype(check.headers){{"Content-Type", "application/x-www-form-urlencoded"}}));
  for (const http::ClientRequest& request : web_.requests) {
    EXPECT_LE(request.timeout, std::chrono::seconds(10));
    EXPECT_GT(request.timeout, std::chrono::seconds(9));
    EXPECT_EQ(request.max_body_bytes, 1u << 20);
  }
  FormValues expected_body = assertion_;
  expected_body.Set("openid.mode", "check_authentication");
  EXPECT_EQ(check.body, expected_body.Encode());

  EXPECT_EQ(cache_.gets, std::vector<std::string>{kClaimedId});
  ASSERT_EQ(cache_.puts.size(), 1u);
  EXPECT_EQ(cache_.puts[0].first, kClaimedId);
  EXPECT_EQ(cache_.puts[0].second, (DiscoveredInfo{kEndpoint, kClaimedId, kClaimedId}));
  EXPECT_EQ(nonces_.Size(), 1u);
  EXPECT_EQ(Await(nonces_.Accept(kEndpoint, "2026-03-01T12:00:00ZkV3x9w")).message(),
            "Nonce already used");
}

// Check decides what it can without the provider, and leaves the nonce unused.
TEST_F(VerifyTest, CheckAsksTheProviderNothing) {
  base::Result<Assertion> assertion =
      Await(RelyingParty(web_.Fetch()).Check(AssertionURL(), nonces_));
  ASSERT_TRUE(assertion.ok()) << assertion.error.message();
  EXPECT_EQ(assertion.value.op_endpoint, kEndpoint);
  EXPECT_EQ(assertion.value.identity, kClaimedId);
  EXPECT_EQ(assertion.value.claimed_id, kClaimedId);
  EXPECT_EQ(assertion.value.nonce, "2026-03-01T12:00:00ZkV3x9w");
  EXPECT_EQ(assertion.value.values.entries(), assertion_.entries());
  EXPECT_TRUE(web_.requests.empty());
  EXPECT_EQ(nonces_.Size(), 0u);
}

// The provider is asked about the assertion alone: whatever else the query carries, however
// large, stays here.
TEST_F(VerifyTest, SendsOnlyTheOpenIDFieldsWithAllTheirValues) {
  assertion_.Add("openid.ext1.value", "1");
  assertion_.Add("openid.ext1.value", "2");
  FormValues expected = assertion_;
  expected.Set("openid.mode", "check_authentication");
  assertion_.Add("padding", std::string(100000, 'x'));
  assertion_.Add("openid", "bare");
  assertion_.Add("openidx.mode", "id_res");
  assertion_.Add("xopenid.mode", "id_res");
  base::Result<std::string> claimed = Verify(AssertionURL());
  ASSERT_TRUE(claimed.ok()) << claimed.error.message();
  EXPECT_EQ(web_.requests[0].body, expected.Encode());
}

// Each row breaks the assertion or the provider's answers; verification must stop at the first
// failing step, after exactly the requests that step needs.
TEST_F(VerifyTest, FailsAtTheFirstFailingStep) {
  const std::string post = std::string("POST ") + kEndpoint;
  const std::string get = std::string("GET ") + kClaimedId;
  struct Case {
    std::string name;
    std::function<void(FormValues&, FakeWeb&)> change;
    std::string error;
    std::vector<std::string> requests;
    // Unavailable where the provider could not be reached or answered other than 200.
    base::Error::Kind kind = base::Error::Kind::kFailure;
  };
  const base::Error::Kind unavailable = base::Error::Kind::kUnavailable;
  const Case cases[] = {
      {"cancelled at the provider",
       [](FormValues& a, FakeWeb&) {
         a = FormValues();
         a.Add("openid.ns", "http://specs.openid.net/auth/2.0");
         a.Add("openid.mode", "cancel");
       },
       "op_endpoint must be signed but isn't",
       {}},
      {"assoc_handle unsigned",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.signed", "op_endpoint,claimed_id,identity,return_to,response_nonce");
       },
       "assoc_handle must be signed but isn't",
       {}},
      {"several unsigned: the first named",
       [](FormValues& a, FakeWeb&) { a.Set("openid.signed", "op_endpoint,assoc_handle"); },
       "return_to must be signed but isn't",
       {}},
      {"claimed_id unsigned",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.signed", "op_endpoint,identity,return_to,response_nonce,assoc_handle");
       },
       "claimed_id must be signed but isn't",
       {}},
      {"identity unsigned",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.signed", "op_endpoint,claimed_id,return_to,response_nonce,assoc_handle");
       },
       "identity must be signed but isn't",
       {}},
      {"signed list with spaces",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.signed",
               "op_endpoint, claimed_id,identity,return_to,response_nonce,assoc_handle");
       },
       "claimed_id must be signed but isn't",
       {}},
      {"unsigned bad namespace loses to the signature check",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.ns", "http://openid.net/signon/1.1");
         a.Set("openid.signed", "op_endpoint");
       },
       "return_to must be signed but isn't",
       {}},
      {"a request for authentication rather than an assertion",
       [](FormValues& a, FakeWeb&) { a.Set("openid.mode", "checkid_setup"); },
       "openid.mode must be id_res but is \"checkid_setup\"",
       {}},
      {"no mode",
       [](FormValues& a, FakeWeb&) { a.Remove("openid.mode"); },
       "openid.mode must be id_res but is \"\"",
       {}},
      {"return_to on another host",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.return_to", "http://evil.test/openidcallback");
       },
       "Scheme, host or path don't match in return_to URL",
       {}},
      {"return_to on another port",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.return_to", "http://friendlink.test:8080/openidcallback");
       },
       "Scheme, host or path don't match in return_to URL",
       {}},
      {"return_to with https",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.return_to", "https://friendlink.test/openidcallback");
       },
       "Scheme, host or path don't match in return_to URL",
       {}},
      {"return_to with another path",
       [](FormValues& a, FakeWeb&) { a.Set("openid.return_to", "http://friendlink.test/other"); },
       "Scheme, host or path don't match in return_to URL",
       {}},
      {"return_to that does not parse",
       [](FormValues& a, FakeWeb&) { a.Set("openid.return_to", "http://friendlink.test/a b"); },
       "parse \"http://friendlink.test/a b\": ",
       {}},
      {"return_to query differs",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.return_to", "http://friendlink.test/openidcallback?step=2");
         a.Set("step", "3");
       },
       "URLs query params don't match: Param step different: 2 vs 3",
       {}},
      {"return_to query missing",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.return_to", "http://friendlink.test/openidcallback?step=2");
       },
       "URLs query params don't match: Param step different: 2 vs ",
       {}},
      {"OpenID 1.1 namespace",
       [](FormValues& a, FakeWeb&) { a.Set("openid.ns", "http://openid.net/signon/1.1"); },
       "Bad protocol version",
       {}},
      {"no op_endpoint",
       [](FormValues& a, FakeWeb&) { a.Remove("openid.op_endpoint"); },
       "missing openid.op_endpoint url param",
       {}},
      {"no identity",
       [](FormValues& a, FakeWeb&) { a.Remove("openid.identity"); },
       "no localId to verify",
       {}},
      {"no claimed_id",
       [](FormValues& a, FakeWeb&) { a.Remove("openid.claimed_id"); },
       "no claimed_id to verify",
       {}},
      {"no nonce",
       [](FormValues& a, FakeWeb&) { a.Remove("openid.response_nonce"); },
       "Invalid nonce",
       {}},
      {"old nonce",
       [](FormValues& a, FakeWeb&) { a.Set("openid.response_nonce", "2026-03-01T11:58:59Zab"); },
       "Nonce too old: 61.00s",
       {}},
      {"nonce with a zone offset",
       [](FormValues& a, FakeWeb&) {
         a.Set("openid.response_nonce", "2026-03-01T12:00:00+00:00ab");
       },
       "parsing time \"2026-03-01T12:00:00+\" as \"YYYY-MM-DDTHH:MM:SSZ\": cannot parse \"+\"",
       {}},
      {"nonce from the future",
       [](FormValues& a, FakeWeb&) { a.Set("openid.response_nonce", "2026-03-01T12:05:01Zab"); },
       "Nonce from the future: 301.00s",
       {}},
      {"provider unreachable",
       [](FormValues&, FakeWeb& w) { w.Fail(kEndpoint, "Connection refused"); },
       "Connection refused",
       {post},
       unavailable},
      {"provider time limit",
       [](FormValues&, FakeWeb& w) { w.Fail(kEndpoint, "Operation timed out after 10000 ms"); },
       "Operation timed out after 10000 ms",
       {post},
       unavailable},
      {"provider answer broke off",
       [](FormValues&, FakeWeb& w) {
         w.Serve(kEndpoint, "text/plain", kValidAnswer).body_error =
             base::Error::Failure("unexpected EOF");
       },
       "unexpected EOF",
       {post},
       unavailable},
      {"provider answers 500, whatever its body says",
       [](FormValues&, FakeWeb& w) { w.Serve(kEndpoint, "text/plain", kValidAnswer).status = 500; },
       "Could not verify assertion with provider",
       {post},
       unavailable},
      {"provider says invalid",
       [](FormValues&, FakeWeb& w) {
         w.Serve(kEndpoint, "text/plain", "ns:http://specs.openid.net/auth/2.0\nis_valid:false\n");
       },
       "Could not verify assertion with provider",
       {post}},
      {"provider answer with CR LF lines",
       [](FormValues&, FakeWeb& w) {
         w.Serve(kEndpoint, "text/plain",
                 "ns:http://specs.openid.net/auth/2.0\r\nis_valid:true\r\n");
       },
       "Could not verify assertion with provider",
       {post}},
      {"provider answer without ns",
       [](FormValues&, FakeWeb& w) { w.Serve(kEndpoint, "text/plain", "is_valid:true\n"); },
       "Could not verify assertion with provider",
       {post}},
      {"claimed identifier discovered at another endpoint",
       [](FormValues&, FakeWeb& w) {
         w.Serve(kClaimedId, "application/xrds+xml",
                 XRDSDocument(kSignon, "https://other.test/login"));
       },
       "Could not verify the claimed ID",
       {post, get}},
      {"claimed identifier unreachable",
       [](FormValues&, FakeWeb& w) { w.Fail(kClaimedId, "Connection refused"); },
       "Could not verify the claimed ID",
       {post, get, get},
       unavailable},
      {"claimed identifier answers 503",
       [](FormValues&, FakeWeb& w) {
         w.Serve(kClaimedId, "text/html", "<html>busy</html>").status = 503;
       },
       "Could not verify the claimed ID",
       {post, get, get},
       unavailable},
      {"claimed identifier page names no provider",
       [](FormValues&, FakeWeb& w) { w.Serve(kClaimedId, "text/html", "<html>me</html>"); },
       "Could not verify the claimed ID",
       {post, get, get}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web_.requests.clear();
    FormValues assertion = assertion_;
    FakeWeb web = web_;
    c.change(assertion, web);
    MemoryNonceStore nonces([] { return kNoon; });
    const std::string url = std::string(kReturnTo) + "?" + assertion.Encode();
    base::Result<std::string> result = Await(openid::Verify(web.Fetch(), url, cache_, nonces));
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.error.message().starts_with(c.error)) << result.error.message();
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(result.error.message(), c.error);
    }
    EXPECT_EQ(result.error.kind(), c.kind);
    EXPECT_EQ(web.Log(), c.requests);
  }
}

TEST_F(VerifyTest, FailsOnAnUnparsableURL) {
  base::Result<std::string> result = Verify(AssertionURL() + "&broken=%zz");
  EXPECT_TRUE(result.error.message().starts_with("parse \"http://friendlink.test/openidcallback?"))
      << result.error.message();
  EXPECT_TRUE(web_.requests.empty());
}

TEST_F(VerifyTest, AcceptsAMatchingReturnToQuery) {
  assertion_.Set("openid.return_to", "http://friendlink.test/openidcallback?step=2&lang=en");
  assertion_.Add("step", "2");
  assertion_.Add("lang", "en");
  base::Result<std::string> claimed = Verify(AssertionURL());
  EXPECT_TRUE(claimed.ok()) << claimed.error.message();
}

TEST_F(VerifyTest, RefusesAReplayedAssertionWithoutAskingTheProvider) {
  ASSERT_TRUE(Verify(AssertionURL()).ok());
  web_.requests.clear();
  EXPECT_EQ(Verify(AssertionURL()).error.message(), "Nonce already used");
  EXPECT_TRUE(web_.requests.empty());
}

// Only an assertion the provider confirmed uses its nonce up: one refused on the way, by the
// provider or by discovery, leaves the nonce for the member's own sign-in.
TEST_F(VerifyTest, ANonceIsUsedUpOnlyByAConfirmedAssertion) {
  struct Case {
    std::string name;
    std::function<void(FakeWeb&)> change;
  };
  const Case cases[] = {
      {"provider says invalid",
       [](FakeWeb& w) { w.Serve(kEndpoint, "text/plain", "is_valid:false\n"); }},
      {"provider unreachable", [](FakeWeb& w) { w.Fail(kEndpoint, "Connection refused"); }},
      {"claimed identifier at another endpoint",
       [](FakeWeb& w) {
         w.Serve(kClaimedId, "application/xrds+xml",
                 XRDSDocument(kSignon, "https://other.test/login"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryNonceStore nonces([] { return kNoon; });
    FakeWeb refusing = web_;
    c.change(refusing);
    EXPECT_FALSE(Await(openid::Verify(refusing.Fetch(), AssertionURL(), cache_, nonces)).ok());
    EXPECT_EQ(nonces.Size(), 0u);
    base::Result<std::string> claimed =
        Await(openid::Verify(web_.Fetch(), AssertionURL(), cache_, nonces));
    EXPECT_TRUE(claimed.ok()) << claimed.error.message();
  }
}

// A sign-in with the same assertion that is accepted while this one waits for the provider wins:
// this one is refused when it comes to record the nonce.
TEST_F(VerifyTest, RefusesANonceRecordedWhileTheProviderWasAsked) {
  const FetchFunction fetch = web_.Fetch();
  const FetchFunction racing = [&](const http::ClientRequest& request)
      -> boost::asio::awaitable<base::Result<http::ClientResponse>> {
    if (request.method == "POST") {
      EXPECT_TRUE((co_await nonces_.Accept(kEndpoint, "2026-03-01T12:00:00ZkV3x9w")).ok());
    }
    co_return co_await fetch(request);
  };
  base::Result<std::string> result = Await(openid::Verify(racing, AssertionURL(), cache_, nonces_));
  EXPECT_EQ(result.error.message(), "Nonce already used");
}

TEST_F(VerifyTest, UsesAMatchingCacheEntryInsteadOfDiscovery) {
  cache_.entry = DiscoveredInfo{kEndpoint, kClaimedId, kClaimedId};
  assertion_.Set("openid.claimed_id", std::string(kClaimedId) + "#frag");
  base::Result<std::string> claimed = Verify(AssertionURL());
  ASSERT_TRUE(claimed.ok()) << claimed.error.message();
  EXPECT_EQ(claimed.value, std::string(kClaimedId) + "#frag");
  EXPECT_EQ(cache_.gets, std::vector<std::string>{kClaimedId});
  EXPECT_TRUE(cache_.puts.empty());
  EXPECT_EQ(web_.Log(), std::vector<std::string>{std::string("POST ") + kEndpoint});
}

TEST_F(VerifyTest, DiscoversWhenTheCacheEntryDiffers) {
  cache_.entry = DiscoveredInfo{"https://other.test/login", kClaimedId, kClaimedId};
  ASSERT_TRUE(Verify(AssertionURL()).ok());
  EXPECT_EQ(web_.Log().size(), 2u);
  EXPECT_EQ(cache_.puts.size(), 1u);
}

}  // namespace
}  // namespace openid
