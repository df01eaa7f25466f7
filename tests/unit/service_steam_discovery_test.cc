#include "service/steam_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/unit/await.h"
#include "tests/unit/openid_fake_web.h"

namespace service {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr char kServer[] = "http://specs.openid.net/auth/2.0/server";
constexpr char kProvider[] = "http://steam.test/openid";
constexpr char kEndpoint[] = "https://steam.test/openid/login";
const std::vector<std::string> kOneDiscovery = {std::string("GET ") + kProvider};

class SteamDiscoveryTest : public testing::Test {
 protected:
  SteamDiscoveryTest() : discovery_(kProvider, kEndpoint, web_.Fetch(), [this] { return now_; }) {}

  void Announce(const std::string& endpoint) {
    web_.Serve(kProvider, "application/xrds+xml", XRDSDocument(kServer, endpoint));
  }

  base::Result<openid::DiscoveredInfo> Provider() { return Await(discovery_.Provider()); }

  FakeWeb web_;
  std::chrono::steady_clock::time_point now_{};
  SteamDiscovery discovery_;
};

TEST_F(SteamDiscoveryTest, KeepsTheProviderForTenMinutes) {
  Announce(kEndpoint);
  const openid::DiscoveredInfo steam{kEndpoint, "", ""};
  struct Step {
    std::chrono::seconds after_start;
    size_t requests;  // made by then, in all
  } steps[] = {{seconds(0), 1},  {seconds(1), 1},  {minutes(10) - seconds(1), 1},
               {minutes(10), 2}, {minutes(15), 2}, {minutes(20), 3}};
  const std::chrono::steady_clock::time_point start = now_;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.after_start.count());
    now_ = start + step.after_start;
    base::Result<openid::DiscoveredInfo> provider = Provider();
    ASSERT_TRUE(provider.ok()) << provider.error.message();
    EXPECT_EQ(provider.value, steam);
    EXPECT_EQ(web_.requests.size(), step.requests);
  }
  const http::ClientRequest& request = web_.requests.front();
  EXPECT_LE(request.timeout, seconds(10));
  EXPECT_EQ(request.max_body_bytes, 1u << 20);
}

// Only the configured endpoint is ever given out; a failure is not kept, so the next member's
// click asks again.
TEST_F(SteamDiscoveryTest, RefusesAndForgetsWhatIsNotSteamsEndpoint) {
  struct Case {
    std::string name;
    std::function<void(FakeWeb&)> serve;
    std::string error;
    base::Error::Kind kind;
  };
  const Case cases[] = {
      {"another host's endpoint",
       [](FakeWeb& w) {
         w.Serve(kProvider, "application/xrds+xml",
                 XRDSDocument(kServer, "https://evil.test/login"));
       },
       "discovery named another OP endpoint: \"https://evil.test/login\"",
       base::Error::Kind::kFailure},
      {"steam's endpoint with a query",
       [](FakeWeb& w) {
         w.Serve(kProvider, "application/xrds+xml",
                 XRDSDocument(kServer, std::string(kEndpoint) + "?x=1"));
       },
       "discovery named another OP endpoint: \"https://steam.test/openid/login?x=1\"",
       base::Error::Kind::kFailure},
      {"unreachable", [](FakeWeb& w) { w.Fail(kProvider, "Connection refused"); },
       "Connection refused", base::Error::Kind::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web_ = FakeWeb();
    c.serve(web_);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      base::Result<openid::DiscoveredInfo> provider = Provider();
      EXPECT_EQ(provider.error.message(), c.error);
      EXPECT_EQ(provider.error.kind(), c.kind);
    }
    EXPECT_EQ(web_.requests.size(), 2u * (c.kind == base::Error::Kind::kUnavailable ? 2 : 1));
  }
  web_ = FakeWeb();
  Announce(kEndpoint);
  EXPECT_TRUE(Provider().ok());
  EXPECT_TRUE(Provider().ok());
  EXPECT_EQ(web_.Log(), kOneDiscovery);
}

}  // namespace

}  // namespace service
