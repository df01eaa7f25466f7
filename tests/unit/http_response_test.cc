#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/cookie.h"
#include "http/date.h"
#include "http/fields.h"
#include "http/recorder.h"
#include "http/replies.h"
#include "http/request.h"
#include "http/status.h"
#include "http/target.h"
#include "tests/unit/await.h"

namespace {

using std::chrono::system_clock;

system_clock::time_point FromUnixTime(int64_t seconds, int milliseconds = 0) {
  return system_clock::time_point(std::chrono::seconds(seconds) +
                                  std::chrono::milliseconds(milliseconds));
}

TEST(FormatHTTPDateTest, WritesIMFFixdateInGMT) {
  struct Case {
    system_clock::time_point when;
    const char* text;
  } cases[] = {
      {FromUnixTime(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {FromUnixTime(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT"},
      {FromUnixTime(1136214245, 999), "Mon, 02 Jan 2006 15:04:05 GMT"},
      {FromUnixTime(951782400), "Tue, 29 Feb 2000 00:00:00 GMT"},
      {FromUnixTime(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT"},
      {FromUnixTime(-6795364579), "Fri, 30 Aug 1754 22:43:41 GMT"},
  };
  for (const Case& row : cases) EXPECT_EQ(http::FormatHTTPDate(row.when), row.text);
}

TEST(SetCookieTest, WritesNameValueAndExpiresOnly) {
  http::ResponseRecorder recorder;
  http::SetCookie(recorder, "token", "aB3_xY9z", FromUnixTime(1136214245 + 3600));
  http::SetCookie(recorder, "other", "v", FromUnixTime(0));
  recorder.Write("page");
  auto headers = recorder.headers();
  auto [first, last] = headers.equal_range(boost::beast::http::field::set_cookie);
  std::vector<std::string> cookies;
  for (auto it = first; it != last; ++it) cookies.emplace_back(it->value());
  EXPECT_EQ(cookies,
            (std::vector<std::string>{"token=aB3_xY9z; Expires=Mon, 02 Jan 2006 16:04:05 GMT",
                                      "other=v; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}));
}

TEST(SetCookieTest, WritesTheAttributesAskedForAfterExpires) {
  const struct {
    http::CookieAttributes attributes;
    std::string after_expires;
  } cases[] = {
      {{}, ""},
      {{.secure = true}, "; Secure"},
      {{.http_only = true}, "; HttpOnly"},
      {{.same_site = http::SameSite::kLax}, "; SameSite=Lax"},
      {{.http_only = true, .same_site = http::SameSite::kLax}, "; HttpOnly; SameSite=Lax"},
      {{.secure = true, .http_only = true, .same_site = http::SameSite::kLax},
       "; Secure; HttpOnly; SameSite=Lax"},
  };
  for (const auto& row : cases) {
    http::ResponseRecorder recorder;
    http::SetCookie(recorder, "token", "aB3_xY9z", FromUnixTime(0), row.attributes);
    EXPECT_EQ(recorder.Header()["Set-Cookie"],
              "token=aB3_xY9z; Expires=Thu, 01 Jan 1970 00:00:00 GMT" + row.after_expires);
  }
}

TEST(SetCookieTest, LeavesOutBytesACookieValueMayNotHold) {
  http::ResponseRecorder recorder;
  http::SetCookie(recorder, "token", "a b;c\"d\\e,f\r\ng\xC3\xA4", FromUnixTime(0));
  EXPECT_EQ(recorder.Header()["Set-Cookie"],
            "token=abcdefg; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(FieldsTest, LooksUpNamesWithoutRegardToLetterCase) {
  http::Fields fields;
  for (auto [name, value] :
       {std::pair{"Host", "a"}, {"X-Dup", "1"}, {"x-dup", "2"}, {"X-DUP", "3"}, {"Empty", ""}}) {
    fields.Add(name, value);
  }
  struct Case {
    const char* name;
    const char* first;
    std::vector<std::string_view> values;
  } cases[] = {
      {"host", "a", {"a"}},
      {"X-Dup", "1", {"1", "2", "3"}},
      {"x-DUP", "1", {"1", "2", "3"}},
      {"Empty", "", {""}},
      {"X-Du", "", {}},
      {"Missing", "", {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fields.Get(row.name), row.first);
    EXPECT_EQ(fields.Values(row.name), row.values);
    EXPECT_EQ(fields.Count(row.name), row.values.size());
  }
}

struct CookieCase {
  std::vector<std::string> headers;
  std::optional<std::string> token;
};

const CookieCase kCookieCases[] = {
    {{}, std::nullopt},
    {{"token=abc"}, "abc"},
    {{"a=1; token=abc; b=2"}, "abc"},
    {{"a=1;token=abc"}, "abc"},
    {{" \ttoken=abc \t"}, "abc"},
    {{"token=first; token=second"}, "first"},
    {{"a=1", "token=second"}, "second"},
    {{"token=in-first", "token=in-second"}, "in-first"},
    {{"tok=1; token2=x; xtoken=y"}, std::nullopt},
    {{"TOKEN=upper"}, std::nullopt},
    {{"token=\"quoted\""}, "quoted"},
    {{"token="}, ""},
    {{"token"}, std::nullopt},
    {{"token=a\"b; token=ok"}, "ok"},
    {{"token=a\\b", "token=\xC3\xA4", "token=ok"}, "ok"},
    {{"token=a=b"}, "a=b"},
    {{";;token=x;"}, "x"},
};

TEST(RequestCookieTest, FindsFirstWellFormedCookieOfName) {
  for (const CookieCase& row : kCookieCases) {
    http::Request request;
    std::string trace;
    for (const std::string& header : row.headers) {
      request.headers.Add("Cookie", header);
      trace += "[" + header + "]";
    }
    EXPECT_EQ(request.Cookie("token"), row.token) << trace;
  }
}

struct TargetCase {
  const char* target;
  const char* authority;
  const char* raw_path;
  const char* path;
  const char* raw_query;
  bool has_query;
  const char* request_uri;
};

const TargetCase kTargetCases[] = {
    {"/", "", "/", "/", "", false, "/"},
    {"/a%20b?x=%20", "", "/a%20b", "/a b", "x=%20", true, "/a%20b?x=%20"},
    {"/a%2Fb", "", "/a%2Fb", "/a/b", "", false, "/a%2Fb"},
    {"/a?", "", "/a", "/a", "", true, "/a?"},
    {"/a?b?c", "", "/a", "/a", "b?c", true, "/a?b?c"},
    {"/a#b", "", "/a#b", "/a#b", "", false, "/a#b"},
    {"http://localhost:8383/api/v1/token/1?x", "localhost:8383", "/api/v1/token/1",
     "/api/v1/token/1", "x", true, "/api/v1/token/1?x"},
    {"HTTP://example.com", "example.com", "", "", "", false, "/"},
    {"https://example.com?q", "example.com", "", "", "q", true, "/?q"},
    {"http://user:secret@host:80/x", "host:80", "/x", "/x", "", false, "/x"},
    {"http:///x", "", "/x", "/x", "", false, "/x"},
    {"*", "", "*", "*", "", false, "*"},
};

TEST(ParseRequestTargetTest, SplitsTheForms) {
  for (const TargetCase& row : kTargetCases) {
    SCOPED_TRACE(row.target);
    base::Result<http::RequestTarget> parts = http::ParseRequestTarget(row.target);
    ASSERT_TRUE(parts.ok()) << parts.error.message();
    EXPECT_EQ(parts.value.authority, row.authority);
    EXPECT_EQ(parts.value.raw_path, row.raw_path);
    EXPECT_EQ(parts.value.path, row.path);
    EXPECT_EQ(parts.value.raw_query, row.raw_query);
    EXPECT_EQ(parts.value.has_query, row.has_query);
    http::Request request;
    request.raw_path = parts.value.raw_path;
    request.raw_query = parts.value.raw_query;
    request.has_query = parts.value.has_query;
    EXPECT_EQ(request.RequestURI(), row.request_uri);
  }
}

TEST(ParseRequestTargetTest, RefusesMalformedTargets) {
  for (const char* target :
       {"", "a/b", "localhost:8383", "://x/", "1http://x/", "/%zz", "/%4", "/a%", "http://h/%G0",
        // Forms that read the host from what only looks like user information.
        "http://evil.example#@localhost:8383/", "http://evil.example\\@localhost:8383/"}) {
    EXPECT_FALSE(http::ParseRequestTarget(target).ok()) << target;
  }
}

// A body that hands out fixed text and notes the limit it was asked for.
class FixedBody : public http::BodySource {
 public:
  boost::asio::awaitable<base::Result<std::string>> ReadAll(size_t limit) override {
    limit_ = limit;
    co_return base::Result<std::string>{"content", {}};
  }
  size_t limit_ = 0;
};

TEST(RequestTest, ReadBodyUsesTheBodySource) {
  http::Request request;
  base::Result<std::string> none = Await(request.ReadBody(10));
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.value, "");
  FixedBody body;
  request.body = &body;
  EXPECT_EQ(Await(request.ReadBody(10)).value, "content");
  EXPECT_EQ(body.limit_, 10u);
}

struct RecorderCase {
  const char* name;
  std::function<void(http::ResponseWriter&)> handler;
  int status;
  const char* content_type;
  const char* body;
};

const RecorderCase kRecorderCases[] = {
    {"WritesNothing", [](http::ResponseWriter&) {}, 200, "text/plain; charset=utf-8", ""},
    {"WritesText", [](http::ResponseWriter& w) { w.Write("Bad request"); }, 200,
     "text/plain; charset=utf-8", "Bad request"},
    {"WritesHTMLInPieces",
     [](http::ResponseWriter& w) {
       w.Write("<!DOCTYPE ");
       w.Write("html>");
     },
     200, "text/html; charset=utf-8", "<!DOCTYPE html>"},
    {"FirstStatusWins",
     [](http::ResponseWriter& w) {
       w.WriteHeader(201);
       w.WriteHeader(500);
       w.Write("Account link updated");
     },
     201, "text/plain; charset=utf-8", "Account link updated"},
    {"WriteSetsStatus200",
     [](http::ResponseWriter& w) {
       w.Write("x");
       w.WriteHeader(400);
     },
     200, "text/plain; charset=utf-8", "x"},
    {"OwnContentTypeIsKept",
     [](http::ResponseWriter& w) {
       w.Header().set("Content-Type", "application/json");
       w.Write("<html>");
     },
     200, "application/json", "<html>"},
    {"HeadersAfterStatusAreIgnored",
     [](http::ResponseWriter& w) {
       w.WriteHeader(200);
       w.Header().set("Content-Type", "application/json");
     },
     200, "text/plain; charset=utf-8", ""},
    {"NoContentGetsNoType", [](http::ResponseWriter& w) { w.WriteHeader(204); }, 204, "", ""},
};

TEST(ResponseRecorderTest, AppliesTheServersRules) {
  for (const RecorderCase& row : kRecorderCases) {
    SCOPED_TRACE(row.name);
    http::ResponseRecorder recorder;
    row.handler(recorder);
    EXPECT_EQ(recorder.status(), row.status);
    EXPECT_EQ(recorder.headers()["Content-Type"], row.content_type);
    EXPECT_EQ(recorder.body(), row.body);
  }
}

TEST(RepliesTest, ErrorReplacesTypeAndSendsMessageWithLineEnd) {
  http::ResponseRecorder recorder;
  recorder.Header().set("Content-Type", "application/json");
  recorder.Header().set("X-Content-Type-Options", "other");
  http::Error(recorder, "unexpected end of JSON input", 500);
  recorder.WriteHeader(200);
  auto headers = recorder.headers();
  EXPECT_EQ(recorder.status(), 500);
  EXPECT_EQ(headers.count("Content-Type"), 1u);
  EXPECT_EQ(headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(headers.count("X-Content-Type-Options"), 1u);
  EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(recorder.body(), "unexpected end of JSON input\n");
}

TEST(RepliesTest, NotFound) {
  http::ResponseRecorder recorder;
  http::NotFound(recorder);
  EXPECT_EQ(recorder.status(), 404);
  EXPECT_EQ(recorder.headers()["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(recorder.headers()["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(recorder.body(), "404 page not found\n");
}

struct RedirectCase {
  const char* method;
  const char* url;
  int status;
  const char* location;
  const char* content_type;
  const char* body;
};

const RedirectCase kRedirectCases[] = {
    {"GET", "https://steamcommunity.com/openid/login?a=1&b=\"<x>'", 303,
     "https://steamcommunity.com/openid/login?a=1&b=\"<x>'", "text/html; charset=utf-8",
     "<a href=\"https://steamcommunity.com/openid/login?a=1&amp;b=&#34;&lt;x&gt;&#39;\">See "
     "Other</a>.\n"},
    {"HEAD", "/x", 302, "/x", "text/html; charset=utf-8", "<a href=\"/x\">Found</a>.\n"},
    {"POST", "/x", 303, "/x", "text/plain; charset=utf-8", ""},
    {"GET", "/\xC3\xA4", 301, "/%C3%A4", "text/html; charset=utf-8",
     "<a href=\"/\xC3\xA4\">Moved Permanently</a>.\n"},
    {"GET", "%/a%20b%\xC3\xA4%", 302, "%/a%20b%%C3%A4%", "text/html; charset=utf-8",
     "<a href=\"%/a%20b%\xC3\xA4%\">Found</a>.\n"},
};

TEST(RepliesTest, Redirect) {
  for (const RedirectCase& row : kRedirectCases) {
    SCOPED_TRACE(std::string(row.method) + " " + row.url);
    http::Request request;
    request.method = row.method;
    http::ResponseRecorder recorder;
    http::Redirect(recorder, request, row.url, row.status);
    EXPECT_EQ(recorder.status(), row.status);
    EXPECT_EQ(recorder.headers()["Location"], row.location);
    EXPECT_EQ(recorder.headers()["Content-Type"], row.content_type);
    EXPECT_EQ(recorder.body(), row.body);
  }
}

TEST(StatusTest, TextAndBodies) {
  EXPECT_EQ(http::StatusText(200), "OK");
  EXPECT_EQ(http::StatusText(303), "See Other");
  EXPECT_EQ(http::StatusText(404), "Not Found");
  EXPECT_EQ(http::StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(http::StatusText(299), "");
  EXPECT_EQ(http::StatusText(-1), "");
  for (int status : {100, 101, 199, 204, 304}) EXPECT_FALSE(http::StatusAllowsBody(status));
  for (int status : {200, 201, 301, 303, 400, 404, 500})
    EXPECT_TRUE(http::StatusAllowsBody(status));
}

}  // namespace
