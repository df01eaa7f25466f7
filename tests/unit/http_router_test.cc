#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/recorder.h"
#include "http/router.h"
#include "http/target.h"
#include "tests/unit/await.h"

namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

http::Request MakeRequest(std::string method, std::string_view target) {
  base::Result<http::RequestTarget> parts = http::ParseRequestTarget(target);
  EXPECT_TRUE(parts.ok()) << parts.error.message();
  http::Request request;
  request.method = std::move(method);
  request.target = std::string(target);
  request.raw_path = parts.value.raw_path;
  request.path = parts.value.path;
  request.raw_query = parts.value.raw_query;
  request.has_query = parts.value.has_query;
  return request;
}

// The service's route table, with handlers that note which of them ran and with what variables.
class RouteTableTest : public testing::Test {
 protected:
  void SetUp() override {
    Register("/", "index");
    Register("/discover", "discover");
    Register("/openidcallback", "callback");
    Register("/{token}", "index");
    Register("/api/v1/users", "users");
    Register("/api/v1/token/{discord}", "token");
  }

  void Register(std::string pattern, std::string name) {
    router_.Handle(std::move(pattern),
                   [this, name](http::ResponseWriter&,
                                http::Request& request) -> boost::asio::awaitable<void> {
                     ran_ = name;
                     vars_ = request.vars;
                     token_ = request.Var("token");
                     route_ = request.route;
                     co_return;
                   });
  }

  http::ResponseRecorder Serve(std::string method, std::string_view target) {
    http::ResponseRecorder recorder;
    http::Request request = MakeRequest(std::move(method), target);
    Await(router_.Serve(recorder, request));
    return recorder;
  }

  http::Router router_;
  std::string ran_;
  Vars vars_;
  std::string token_;
  std::string route_;
};

struct DispatchCase {
  const char* method;
  const char* target;
  const char* handler;
  Vars vars;
};

const DispatchCase kDispatchCases[] = {
    {"GET", "/", "index", {}},
    {"GET", "/discover", "discover", {}},
    {"POST", "/discover", "discover", {}},
    {"GET", "/discover?openid.mode=x", "discover", {}},
    {"GET", "/openidcallback", "callback", {}},
    {"GET", "/aB3_xY9z", "index", {{"token", "aB3_xY9z"}}},
    {"GET", "/favicon.ico", "index", {{"token", "favicon.ico"}}},
    {"GET", "/ab%20cd", "index", {{"token", "ab cd"}}},
    {"GET", "/api", "index", {{"token", "api"}}},
    {"DELETE", "/api/v1/users", "users", {}},
    {"GET", "/api%2Fv1%2Fusers", "users", {}},
    {"GET", "/api/v1/token/123456789012345678", "token", {{"discord", "123456789012345678"}}},
    {"HEAD", "/api/v1/token/x", "token", {{"discord", "x"}}},
};

TEST_F(RouteTableTest, DispatchesToFirstMatchingRoute) {
  for (const DispatchCase& row : kDispatchCases) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    ran_.clear();
    vars_.clear();
    http::ResponseRecorder recorder = Serve(row.method, row.target);
    EXPECT_EQ(ran_, row.handler);
    EXPECT_EQ(vars_, row.vars);
    EXPECT_EQ(recorder.status(), 200);
  }
}

TEST_F(RouteTableTest, VariableOfAnotherRouteReadsEmpty) {
  Serve("GET", "/");
  EXPECT_EQ(ran_, "index");
  EXPECT_EQ(token_, "");
  Serve("GET", "/api/v1/token/5");
  EXPECT_EQ(token_, "");
}

TEST_F(RouteTableTest, NamesThePatternOfTheMatchedRoute) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/aB3_xY9z", "/{token}"},
      {"/api/v1/token/123456789012345678", "/api/v1/token/{discord}"},
      {"/api/v1/users?x=1", "/api/v1/users"},
  };
  for (const auto& [target, route] : cases) {
    SCOPED_TRACE(target);
    route_.clear();
    Serve("GET", target);
    EXPECT_EQ(route_, route);
  }
}

TEST_F(RouteTableTest, UnmatchedPathsGetNotFound) {
  for (const char* target : {"/discover/", "/api/v1/token/", "/api/v1/token/1/2", "/api/v1/users/",
                             "/x/y", "/a%2Fb", "/api/v1/token/1%2F2"}) {
    SCOPED_TRACE(target);
    ran_.clear();
    http::ResponseRecorder recorder = Serve("GET", target);
    EXPECT_EQ(ran_, "");
    EXPECT_EQ(recorder.status(), 404);
    EXPECT_EQ(recorder.body(), "404 page not found\n");
    EXPECT_EQ(recorder.headers()["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(recorder.headers()["X-Content-Type-Options"], "nosniff");
  }
}

TEST_F(RouteTableTest, NotFoundHandlerTakesOnlyUnmatchedCleanPaths) {
  std::string unmatched;
  router_.HandleNotFound(
      [&unmatched](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
        unmatched = r.path;
        w.WriteHeader(404);
        w.Write("<p>gone</p>");
        co_return;
      });
  struct Case {
    const char* target;
    const char* route;      // the route that ran; empty for none
    const char* unmatched;  // the path the not-found handler got; empty for none
    int status;
  };
  const Case cases[] = {
      {"/x/y", "", "/x/y", 404},
      {"/discover/", "", "/discover/", 404},
      {"/discover", "discover", "", 200},
      {"/api/v1/token/5", "token", "", 200},
      // Cleaned first: the redirect, never the handler.
      {"//x/y", "", "", 301},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.target);
    ran_.clear();
    unmatched.clear();
    http::ResponseRecorder recorder = Serve("GET", row.target);
    EXPECT_EQ(ran_, row.route);
    EXPECT_EQ(unmatched, row.unmatched);
    EXPECT_EQ(recorder.status(), row.status);
    if (row.status == 404) {
      EXPECT_EQ(recorder.body(), "<p>gone</p>");
    }
  }
}

struct RedirectCase {
  const char* target;
  const char* location;
};

const RedirectCase kRedirectCases[] = {
    {"//discover", "/discover"},
    {"/x/../discover?a=1", "/discover?a=1"},
    {"/./discover", "/discover"},
    {"/discover/.", "/discover"},
    {"/a/b/../", "/a/"},
    {"/..", "/"},
    {"/%2F", "/"},
    {"/%2E%2E/discover", "/discover"},
    {"/x%2F..%2Fdiscover", "/discover"},
    {"/a%20b//", "/a%20b/"},
    {"/a%3Fb/./", "/a%3Fb/"},
    {"//x?", "/x?"},
    {"//x?a=%2F&b", "/x?a=%2F&b"},
    {"http://example.com//discover?q", "/discover?q"},
};

TEST_F(RouteTableTest, UncleanPathsAreRedirectedToTheCleanPath) {
  for (const RedirectCase& row : kRedirectCases) {
    SCOPED_TRACE(row.target);
    ran_.clear();
    http::ResponseRecorder recorder = Serve("POST", row.target);
    EXPECT_EQ(ran_, "");
    EXPECT_EQ(recorder.status(), 301);
    EXPECT_EQ(recorder.headers()["Location"], row.location);
    EXPECT_EQ(recorder.body(), "");
    EXPECT_EQ(recorder.headers()["Content-Type"], "text/plain; charset=utf-8");
  }
}

// text repeated count times.
std::string Repeat(std::string_view text, size_t count) {
  std::string repeated;
  for (size_t i = 0; i < count; ++i) repeated += text;
  return repeated;
}

TEST_F(RouteTableTest, RedirectTooLongForAHeaderIsAnswered414) {
  // A header value holds at most 65533 bytes.
  struct Case {
    const char* name;
    std::string target;
    int status;
  } cases[] = {
      {"longest Location", "//" + std::string(65532, 'a'), 301},
      {"one byte more", "//" + std::string(65533, 'a'), 414},
      {"query makes it too long", "//a?" + std::string(65531, 'q'), 414},
      {"escapes grow again", "//" + Repeat("%20", 30000), 414},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ran_.clear();
    http::ResponseRecorder recorder = Serve("GET", row.target);
    EXPECT_EQ(ran_, "");
    EXPECT_EQ(recorder.status(), row.status);
    if (row.status == 301) {
      EXPECT_EQ(recorder.headers()["Location"].size(), 65533u);
    } else {
      EXPECT_EQ(recorder.headers().count("Location"), 0u);
      EXPECT_EQ(recorder.body(), "URI Too Long\n");
    }
  }
}

TEST(RouterTest, EarlierRouteWinsOverLaterLiteral) {
  http::Router router;
  std::string ran;
  router.Handle("/{name}",
                [&](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
                  ran = "variable";
                  co_return;
                });
  router.Handle("/a", [&](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
    ran = "literal";
    co_return;
  });
  http::ResponseRecorder recorder;
  http::Request request = MakeRequest("GET", "/a");
  Await(router.Serve(recorder, request));
  EXPECT_EQ(ran, "variable");
  EXPECT_EQ(request.Var("name"), "a");
}

TEST(RouterTest, ASegmentTheCheckRefusesGoesOnToLaterRoutes) {
  http::Router router;
  std::string ran;
  std::vector<std::string> checked;
  const auto named = [&ran](std::string name) {
    return [&ran, name](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
      ran = name;
      co_return;
    };
  };
  router.Handle("/{short}", named("short"), [&checked](std::string_view segment) {
    checked.emplace_back(segment);
    return segment.size() <= 3;
  });
  router.Handle("/{any}/{other}", named("two"), [](std::string_view) { return false; });
  router.Handle("/{any}/x", named("two, unchecked"));
  router.Handle("/long", named("long"));
  struct Case {
    const char* target;
    const char* ran;  // empty: none, the not-found reply
    int status;
    const char* route;  // the pattern noted in the request
  };
  const Case cases[] = {
      {"/abc", "short", 200, "/{short}"},
      {"/long", "long", 200, "/long"},
      {"/abcd", "", 404, ""},
      {"/a/x", "two, unchecked", 200, "/{any}/x"},
      {"/a/b", "", 404, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.target);
    ran.clear();
    http::ResponseRecorder recorder;
    http::Request request = MakeRequest("GET", row.target);
    Await(router.Serve(recorder, request));
    EXPECT_EQ(ran, row.ran);
    EXPECT_EQ(recorder.status(), row.status);
    EXPECT_EQ(request.route, row.route);
  }
  EXPECT_EQ(checked, (std::vector<std::string>{"abc", "long", "abcd"}));
}

TEST(RouterTest, SeveralVariablesBindByName) {
  http::Router router;
  router.Handle(
      "/{first}/x/{second}",
      [](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> { co_return; });
  http::ResponseRecorder recorder;
  http::Request request = MakeRequest("GET", "/one/x/two");
  Await(router.Serve(recorder, request));
  EXPECT_EQ(request.vars, (Vars{{"first", "one"}, {"second", "two"}}));
}

struct CleanCase {
  const char* path;
  const char* clean;
};

const CleanCase kCleanCases[] = {
    {"", "/"},
    {"/", "/"},
    {"a", "/a"},
    {"a/b/", "/a/b/"},
    {"//", "/"},
    {"///a//b", "/a/b"},
    {"/a/b/", "/a/b/"},
    {"/a//b//", "/a/b/"},
    {"/a/./b", "/a/b"},
    {"/.", "/"},
    {"/./", "/"},
    {"/a/.", "/a"},
    {"/a/./", "/a/"},
    {"/..", "/"},
    {"/../a", "/a"},
    {"/../../a/", "/a/"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/a/b/../c", "/a/c"},
    {"/a/b/../../..", "/"},
    {"/...", "/..."},
    {"/.a/..b/", "/.a/..b/"},
    {"/a b/%", "/a b/%"},
};

TEST(CleanPathTest, Cases) {
  for (const CleanCase& row : kCleanCases) {
    EXPECT_EQ(http::CleanPath(row.path), row.clean) << "path " << row.path;
  }
}

}  // namespace
