// The service's route table, served by a router built from it with handlers that only note which
// route ran: the paths each route takes, and the rule that no fixed route hides a link token. Then
// the router as the service builds it, with its handlers bound to a service value, for the answers
// that need no database.
#include "service/routes.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "http/recorder.h"
#include "http/target.h"
#include "links/link_token.h"
#include "service/page_template.h"
#include "service/random_string.h"
#include "service/service.h"
#include "tests/unit/await.h"

namespace service {

namespace {

// The segment of a fixed pattern of one segment, without its leading "/"; empty for any other.
std::string_view OneFixedSegment(std::string_view pattern) {
  const std::string_view segment = pattern.substr(1);
  if (segment.empty() || segment.find_first_of("/{") != std::string_view::npos) return "";
  return segment;
}

// A GET request for target from remote_address, naming host.
http::Request GetRequest(std::string_view target, std::string_view remote_address = "127.0.0.1",
                         std::string_view host = "localhost:8383") {
  base::Result<http::RequestTarget> parts = http::ParseRequestTarget(target);
  EXPECT_TRUE(parts.ok()) << parts.error.message();
  http::Request request;
  request.method = "GET";
  request.target = std::string(target);
  request.host = std::string(host);
  request.raw_path = parts.value.raw_path;
  request.path = parts.value.path;
  request.remote_address = boost::asio::ip::make_address(remote_address);
  return request;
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
    http::Request request = GetRequest(target);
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

// The shipped page template.
std::string ShippedTemplatePath() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "index.html")
      .string();
}

// The answers the service's handlers give before they would reach the database or another service:
// the member pages without a link, and the refusals of the bot's routes and of the metrics.
TEST(ServiceRouterTest, AnswersWithoutTheDatabase) {
  base::Result<std::unique_ptr<PageTemplate>> page = PageTemplate::Load(ShippedTemplatePath());
  ASSERT_TRUE(page.ok()) << page.error.message();
  Service service;
  service.page_template = page.value.get();
  service.site_name = "Test Community";
  service.listen_port = 8080;
  const http::Router router = BuildRouter(service);

  struct Case {
    std::string name;
    std::string target;
    std::string remote_address;
    std::string host;
    std::string api_key;
    int status;
    std::string content_type;
    std::string body;     // a text the body holds
    bool bearer = false;  // whether the answer asks for the Bearer token
    std::string method = "GET";
  };
  const Case cases[] = {
      {"home page", "/", "192.0.2.7", "example.com", "", 200, "text/html; charset=utf-8",
       "Link your Discord and Steam accounts"},
      {"home page names the site", "/", "192.0.2.7", "example.com", "", 200,
       "text/html; charset=utf-8", "Test Community"},
      {"no such page", "/favicon.ico", "192.0.2.7", "example.com", "", 404,
       "text/html; charset=utf-8", "Page not found"},
      {"no such API path", "/api/v1/nothing", "192.0.2.7", "example.com", "", 404,
       "text/plain; charset=utf-8", "404 page not found"},
      {"token from another host", "/api/v1/token/123456789012345678", "192.0.2.7", "localhost:8080",
       "", 401, "text/plain; charset=utf-8", "Unauthorized"},
      {"token for another host name", "/api/v1/token/123456789012345678", "127.0.0.1",
       "example.com", "", 401, "text/plain; charset=utf-8", "Unauthorized"},
      {"token without the key", "/api/v1/token/123456789012345678", "127.0.0.1", "localhost:8080",
       "secret", 401, "text/plain; charset=utf-8", "Unauthorized", true},
      {"token for no Discord ID", "/api/v1/token/12345x", "127.0.0.1", "localhost:8080", "", 400,
       "text/plain; charset=utf-8", "Bad request"},
      {"unlink for no Discord ID", "/api/v1/links/12345x", "127.0.0.1", "localhost:8383", "", 400,
       "text/plain; charset=utf-8", "Bad request", false, "DELETE"},
      {"metrics from another host", "/metrics", "192.0.2.7", "localhost:8080", "", 401,
       "text/plain; charset=utf-8", "Unauthorized"},
      {"metrics without the key", "/metrics", "127.0.0.1", "127.0.0.1:8080", "secret", 401,
       "text/plain; charset=utf-8", "Unauthorized", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.api_key = c.api_key;
    http::Request request = GetRequest(c.target, c.remote_address, c.host);
    request.method = c.method;
    http::ResponseRecorder recorder;
    Await(router.Serve(recorder, request));
    EXPECT_EQ(recorder.status(), c.status);
    EXPECT_EQ(recorder.headers()[boost::beast::http::field::content_type], c.content_type);
    EXPECT_NE(recorder.body().find(c.body), std::string::npos) << recorder.body();
    EXPECT_EQ(recorder.headers()[boost::beast::http::field::www_authenticate],
              c.bearer ? "Bearer" : "");
  }
}

}  // namespace

}  // namespace service
