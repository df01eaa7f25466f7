// The service's route table, served by a router built from it with handlers that only note which
// route ran: the paths each route takes, and the rule that no fixed route hides a link token.
#include "service/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/recorder.h"
#include "http/target.h"
#include "links/link_token.h"
#include "service/random_string.h"
#include "tests/unit/await.h"

namespace service {

namespace {

// The segment of a fixed pattern of one segment, without its leading "/"; empty for any other.
std::string_view OneFixedSegment(std::string_view pattern) {
  const std::string_view segment = pattern.substr(1);
  if (segment.empty() || segment.find_first_of("/{") != std::string_view::npos) return "";
  return segment;
}

class ServiceRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    for (Route& route : RouteTable()) {
      const std::string pattern(route.pattern);
      router_.Handle(
          pattern,
          [this, pattern](http::ResponseWriter&, http::Request& r) -> boost::asio::awaitable<void> {
            ran_ = pattern;
            token_ = r.Var("token");
            co_return;
          },
          std::move(route.check));
    }
  }

  // The pattern of the route that served target, or empty for the not-found reply.
  std::string Serve(std::string_view target) {
    ran_.clear();
    token_.clear();
    base::Result<http::RequestTarget> parts = http::ParseRequestTarget(target);
    EXPECT_TRUE(parts.ok()) << parts.error.message();
    http::Request request;
    request.method = "GET";
    request.target = std::string(target);
    request.raw_path = parts.value.raw_path;
    request.path = parts.value.path;
    http::ResponseRecorder recorder;
    Await(router_.Serve(recorder, request));
    if (ran_.empty()) {
      EXPECT_EQ(recorder.status(), 404) << target;
    }
    return ran_;
  }

  http::Router router_;
  std::string ran_;
  std::string token_;
};

TEST_F(ServiceRoutesTest, EachPathReachesItsRoute) {
  const std::string kToken = "Ab3-Y9zQxW7v0p0123456-";
  ASSERT_EQ(kToken.size(), links::kLinkTokenLength);
  struct Case {
    std::string target;
    std::string route;  // empty: none, the not-found reply
    std::string token;  // the landing route's variable
  };
  const Case cases[] = {
      {"/", "/", ""},
      {"/discover", "/discover", ""},
      {"/openidcallback", "/openidcallback", ""},
      {"/healthz", "/healthz", ""},
      {"/metrics", "/metrics", ""},
      {"/" + kToken, "/{token}", kToken},
      {"/Ab3-Y9zQ", "/{token}", "Ab3-Y9zQ"},
      {"/%41b3-Y9zQ", "/{token}", "Ab3-Y9zQ"},
      {"/" + std::string(22, '-'), "/{token}", std::string(22, '-')},
      // Not a link token's form: the landing route does not take it.
      {"/" + kToken.substr(1), "", ""},
      {"/" + kToken + "x", "", ""},
      {"/" + kToken.substr(0, 21) + "_", "", ""},
      {"/Ab3-Y9z", "", ""},
      {"/Ab3-Y9zQx", "", ""},
      {"/Ab3_Y9zQ", "", ""},
      {"/Ab3.Y9zQ", "", ""},
      {"/Ab3%20Y9z", "", ""},
      {"/favicon.ico", "", ""},
      {"/api", "", ""},
      {"/api/v1/users", "/api/v1/users", ""},
      {"/api/v1/token/123456789012345678", "/api/v1/token/{discord}", ""},
      {"/api/v1/links/123456789012345678", "/api/v1/links/{discord}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Serve(c.target), c.route);
    EXPECT_EQ(token_, c.token);
  }
}

TEST_F(ServiceRoutesTest, NoFixedRouteHidesALinkToken) {
  for (const Route& route : RouteTable()) {
    const std::string_view segment = OneFixedSegment(route.pattern);
    if (segment.empty()) continue;
    SCOPED_TRACE(route.pattern);
    // Tokens of the earlier form are drawn no more: of the fixed routes only this one, older than
    // the rule, has that form. A new route of either form would hide the token equal to it.
    if (links::IsLinkToken(segment)) {
      EXPECT_EQ(segment, "discover");
    }
  }
}

TEST_F(ServiceRoutesTest, DrawnTokensReachTheLandingRoute) {
  for (int i = 0; i < 2000; ++i) {
    base::Result<std::string> token = GenerateRandomString(links::kLinkTokenLength);
    ASSERT_TRUE(token.ok()) << token.error.message();
    ASSERT_EQ(Serve("/" + token.value), "/{token}") << token.value;
    ASSERT_EQ(token_, token.value);
  }
}

}  // namespace

}  // namespace service
