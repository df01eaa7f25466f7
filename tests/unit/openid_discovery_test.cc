#include <gtest/gtest.h>

#include "openid/discovery.h"
#include "tests/unit/await.h"
#include "tests/unit/openid_fake_web.h"

namespace openid {
namespace {

using std::chrono::seconds;

constexpr char kServer[] = "http://specs.openid.net/auth/2.0/server";
constexpr char kSignon[] = "http://specs.openid.net/auth/2.0/signon";

TEST(NormalizeIdentifierTest, MakesAURLOrRefuses) {
  struct Case {
    std::string id;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"", "", "No id provided"},
      {" \t\n", "", "No id provided"},
      {"  example.test  ", "http://example.test/", ""},
      {"example.test:8080/id/1", "http://example.test:8080/id/1", ""},
      {"https://example.test/a/b", "https://example.test/a/b", ""},
      {"http://example.test?x=1", "http://example.test/?x=1", ""},
      {"http://example.test/a#frag", "http://example.test/a", ""},
      {"http://example.test#", "http://example.test/", ""},
      {"http://127.0.0.1:5000/openid", "http://127.0.0.1:5000/openid", ""},
      {"xri://=example", "", "XRI identifiers not supported"},
      {"=example", "", "XRI identifiers not supported"},
      {"@example", "", "XRI identifiers not supported"},
      {"+example", "", "XRI identifiers not supported"},
      {"$example", "", "XRI identifiers not supported"},
      {"!example", "", "XRI identifiers not supported"},
      {"(example)", "", "XRI identifiers not supported"},
      {" =example", "", "XRI identifiers not supported"},
      {"http://", "", "Invalid address provided as id"},
      {"http:///path", "", "Invalid address provided as id"},
      {"http://exa mple.test/", "", "Invalid address provided as id"},
      {"http://example.test:port/", "", "Invalid address provided as id"},
      {"http://example.test:80:90/", "", "Invalid address provided as id"},
      {"#fragment", "", "Invalid address provided as id"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> normalized = NormalizeIdentifier(c.id);
    EXPECT_EQ(normalized.error.message(), c.error) << c.id << " -> " << normalized.value;
    if (c.error.empty()) {
      EXPECT_EQ(normalized.value, c.url) << c.id;
    }
  }
}

// Discovery against canned answers: which requests it makes and what it concludes.
class DiscoverTest : public testing::Test {
 protected:
  base::Result<DiscoveredInfo> Run(const std::string& id) {
    return Await(Discover(id, web_.Fetch(), DeadlineFromNow()));
  }

  FakeWeb web_;
};

TEST_F(DiscoverTest, XRDSAnswerGivesTheServerEndpoint) {
  web_.Serve("http://op.test/openid", "application/xrds+xml; charset=utf-8",
             XRDSDocument(kServer, "https://op.test/openid/login"));
  base::Result<DiscoveredInfo> info = Run("op.test/openid");
  ASSERT_TRUE(info.ok()) << info.error.message();
  EXPECT_EQ(info.value, (DiscoveredInfo{"https://op.test/openid/login", "", ""}));
  ASSERT_EQ(web_.requests.size(), 1u);
  const http::ClientRequest& request = web_.requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.headers, (decltype(request.headers){{"Accept", "application/xrds+xml"}}));
  EXPECT_LE(request.timeout, std::chrono::seconds(10));
  EXPECT_GT(request.timeout, std::chrono::seconds(9));
  EXPECT_EQ(request.max_body_bytes, 1u << 20);
}

// The requests of one discovery share its deadline: each may take only the time left, and none
// is made once it has passed.
TEST_F(DiscoverTest, RequestsShareOneDeadline) {
  web_.Serve("http://id.test/", "text/plain", "no OpenID here");
  base::Result<DiscoveredInfo> info =
      Await(Discover("id.test", web_.Fetch(), std::chrono::steady_clock::now() + seconds(3)));
  EXPECT_EQ(info.error.message(), "LINK with rel=openid2.provider not found");
  ASSERT_EQ(web_.requests.size(), 2u);
  for (const http::ClientRequest& request : web_.requests) {
    EXPECT_LE(request.timeout, seconds(3));
    EXPECT_GT(request.timeout, seconds(2));
    EXPECT_EQ(request.max_body_bytes, 1u << 20);
  }

  web_.requests.clear();
  info = Await(Discover("id.test", web_.Fetch(), std::chrono::steady_clock::now()));
  EXPECT_EQ(info.error.message(), "time limit of 10000 ms reached before GET http://id.test/");
  EXPECT_EQ(info.error.kind(), base::Error::Kind::kUnavailable);
  EXPECT_TRUE(web_.requests.empty());
}

TEST_F(DiscoverTest, XRDSLocationHeaderIsFollowed) {
  http::ClientResponse& first = web_.Serve("http://id.test/", "text/html", "<html></html>");
  first.headers.emplace_back("x-xrds-location", "http://id.test/xrds");
  web_.Serve("http://id.test/xrds", "text/plain",
             XRDSDocument(kSignon, "https://op.test/login", "https://op.test/u/1"));
  base::Result<DiscoveredInfo> info = Run("http://id.test");
  ASSERT_TRUE(info.ok()) << info.error.message();
  EXPECT_EQ(info.value, (DiscoveredInfo{"https://op.test/login", "https://op.test/u/1", ""}));
  EXPECT_EQ(web_.Log(),
            (std::vector<std::string>{"GET http://id.test/", "GET http://id.test/xrds"}));
  EXPECT_EQ(web_.requests[1].headers.size(), 1u);
}

TEST_F(DiscoverTest, MetaXRDSLocationIsFollowed) {
  web_.Serve("http://id.test/", "text/html; charset=utf-8",
             "<html><head><meta http-equiv=\"X-XRDS-Location\" content=\"http://id.test/x\">");
  web_.Serve("http://id.test/x", "", XRDSDocument(kServer, "https://op.test/login"));
  base::Result<DiscoveredInfo> info = Run("http://id.test/");
  ASSERT_TRUE(info.ok()) << info.error.message();
  EXPECT_EQ(info.value.op_endpoint, "https://op.test/login");
  EXPECT_EQ(web_.Log(), (std::vector<std::string>{"GET http://id.test/", "GET http://id.test/x"}));
}

// Each way Yadis can fail ends in HTML discovery of the same URL, without the Accept header.
TEST_F(DiscoverTest, AnyYadisFailureFallsBackToHTML) {
  const std::string page =
      "<html><head><link rel=\"openid2.provider\" href=\"https://op.test/login\">"
      "<link rel=\"openid2.local_id\" href=\"https://op.test/u/9\"></head></html>";
  struct Case {
    std::string name;
    std::function<void(FakeWeb&)> setup;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no expected content type",
       [&](FakeWeb& web) { web.Serve("http://id.test/", "text/plain", page); },
       {"GET http://id.test/", "GET http://id.test/"}},
      {"html without meta",
       [&](FakeWeb& web) { web.Serve("http://id.test/", "text/html", page); },
       {"GET http://id.test/", "GET http://id.test/"}},
      {"XRDS without OpenID service",
       [&](FakeWeb& web) {
         web.Serve("http://id.test/", "text/html", page)
             .headers.emplace_back("X-XRDS-Location", "http://id.test/xrds");
         web.Serve("http://id.test/xrds", "application/xrds+xml",
                   XRDSDocument("http://openid.net/signon/1.0", "https://old.test/"));
       },
       {"GET http://id.test/", "GET http://id.test/xrds", "GET http://id.test/"}},
      {"XRDS location unreachable",
       [&](FakeWeb& web) {
         web.Serve("http://id.test/", "text/html", page)
             .headers.emplace_back("X-XRDS-Location", "http://gone.test/xrds");
       },
       {"GET http://id.test/", "GET http://gone.test/xrds", "GET http://id.test/"}},
      {"XRDS body broke off",
       [&](FakeWeb& web) {
         web.Serve("http://id.test/", "text/html", page)
             .headers.emplace_back("X-XRDS-Location", "http://id.test/xrds");
         web.Serve("http://id.test/xrds", "application/xrds+xml",
                   XRDSDocument(kServer, "https://other.test/login"))
             .body_error = base::Error::Failure("unexpected EOF");
       },
       {"GET http://id.test/", "GET http://id.test/xrds", "GET http://id.test/"}},
  };
  for (const Case& c : cases) {
    FakeWeb web;
    c.setup(web);
    base::Result<DiscoveredInfo> info =
        Await(Discover("http://id.test/", web.Fetch(), DeadlineFromNow()));
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error.message();
    EXPECT_EQ(info.value,
              (DiscoveredInfo{"https://op.test/login", "https://op.test/u/9", "http://id.test/"}))
        << c.name;
    EXPECT_EQ(web.Log(), c.log) << c.name;
    EXPECT_TRUE(web.requests.back().headers.empty()) << c.name;
  }
}

TEST_F(DiscoverTest, HTMLClaimedIdentifierIsTheURLReachedAfterRedirects) {
  web_.Serve("http://id.test/me", "text/html",
             "<head><link rel=\"openid2.provider\" href=\"https://op.test/login\">",
             "https://id.test/people/me");
  base::Result<DiscoveredInfo> info = Run("id.test/me#section");
  ASSERT_TRUE(info.ok()) << info.error.message();
  EXPECT_EQ(info.value, (DiscoveredInfo{"https://op.test/login", "", "https://id.test/people/me"}));
}

// HTML discovery has the last word, so its request decides the error and its kind: a provider
// that could not be reached or answered other than 200 is unavailable, whatever Yadis met.
TEST_F(DiscoverTest, HTMLFailuresAreReportedAsTheyComeWithTheirKind) {
  const std::string page = "<head><link rel=\"openid2.provider\" href=\"https://op.test/login\">";
  const base::Error::Kind unavailable = base::Error::Kind::kUnavailable;
  const base::Error::Kind failure = base::Error::Kind::kFailure;
  struct Case {
    std::string name;
    std::function<void(FakeWeb&)> setup;
    std::string error;
    base::Error::Kind kind;
  };
  const Case cases[] = {
      {"unreachable",
       [](FakeWeb& w) { w.Fail("http://id.test/", "Could not resolve host: id.test"); },
       "Could not resolve host: id.test", unavailable},
      {"body broke off",
       [&](FakeWeb& w) {
         w.Serve("http://id.test/", "text/html", page).body_error =
             base::Error::Failure("unexpected EOF");
       },
       "unexpected EOF", unavailable},
      {"page without the link",
       [](FakeWeb& w) { w.Serve("http://id.test/", "text/html", "<html><head></head></html>"); },
       "LINK with rel=openid2.provider not found", failure},
      {"error page without the link",
       [](FakeWeb& w) { w.Serve("http://id.test/", "text/plain", "not found").status = 404; },
       "LINK with rel=openid2.provider not found", unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWeb web;
    c.setup(web);
    base::Result<DiscoveredInfo> info = Await(Discover("id.test", web.Fetch(), DeadlineFromNow()));
    EXPECT_EQ(info.error.message(), c.error);
    EXPECT_EQ(info.error.kind(), c.kind);
    EXPECT_EQ(web.Log(), (std::vector<std::string>{"GET http://id.test/", "GET http://id.test/"}));
  }
}

TEST_F(DiscoverTest, NormalisationFailureMakesNoRequest) {
  EXPECT_EQ(Run("=xri").error.message(), "XRI identifiers not supported");
  EXPECT_EQ(Run("").error.message(), "No id provided");
  EXPECT_EQ(Run("").error.kind(), base::Error::Kind::kFailure);
  EXPECT_TRUE(web_.requests.empty());
}

}  // namespace
}  // namespace openid
