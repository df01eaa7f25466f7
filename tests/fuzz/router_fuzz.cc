// Fuzzes path cleaning and the matching of the service's route table.
//
// CleanPath, applied to the input as a decoded path, must give a path that starts with "/",
// holds no empty, "." or ".." segment, keeps the trailing "/" rule and is its own clean form.
// Then the input, as a request target the server could receive, goes through a router with the
// six routes of the service whose handlers only name themselves: an unclean path must be
// redirected to a Location that parses back to the clean path with the query unchanged (or, when
// that Location is too long to send, answered 414), and a clean one must reach exactly the route
// (and path variable) that a plain reading of the templates picks, or the not-found reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/recorder.h"
#include "http/router.h"
#include "http/target.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/await.h"

namespace {

constexpr std::string_view kPatterns[] = {
    "/", "/discover", "/openidcallback", "/{token}", "/api/v1/users", "/api/v1/token/{discord}",
};
constexpr size_t kTokenRoute = 3;
constexpr size_t kDiscordRoute = 5;

struct Match {
  size_t route;
  std::string variable;  // the value of the route's one variable, if it has one
};

bool IsOneSegment(std::string_view text) {
  return !text.empty() && text.find('/') == std::string_view::npos;
}

// The route a clean path should reach, read straight from the templates.
std::optional<Match> ExpectedMatch(std::string_view path) {
  for (size_t route : {0, 1, 2, 4}) {
    if (path == kPatterns[route]) return Match{route, ""};
  }
  if (path.starts_with('/') && IsOneSegment(path.substr(1))) {
    return Match{kTokenRoute, std::string(path.substr(1))};
  }
  constexpr std::string_view kTokenPrefix = "/api/v1/token/";
  if (path.starts_with(kTokenPrefix) && IsOneSegment(path.substr(kTokenPrefix.size()))) {
    return Match{kDiscordRoute, std::string(path.substr(kTokenPrefix.size()))};
  }
  return std::nullopt;
}

void CheckCleanPath(std::string_view path) {
  const std::string clean = http::CleanPath(path);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(http::CleanPath(clean) == clean);
  FUZZ_CHECK((clean.back() == '/') == (clean == "/" || path.ends_with('/')));
  for (std::string_view rest = std::string_view(clean).substr(1); !rest.empty();) {
    const std::string_view segment = rest.substr(0, rest.find('/'));
    FUZZ_CHECK(segment != "." && segment != "..");
    rest.remove_prefix(std::min(rest.size(), segment.size() + 1));
  }
}

// Returns true iff a request line could carry target: no space, control byte or DEL.
bool IsWireTarget(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char byte : target) {
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

void CheckRouting(std::string_view target) {
  const base::Result<http::RequestTarget> parsed = http::ParseRequestTarget(target);
  if (!parsed.ok()) return;
  http::Request request;
  request.method = "GET";
  request.target = std::string(target);
  request.raw_path = parsed.value.raw_path;
  request.path = parsed.value.path;
  request.raw_query = parsed.value.raw_query;
  request.has_query = parsed.value.has_query;

  http::Router router;
  for (size_t route = 0; route < std::size(kPatterns); ++route) {
    router.Handle(std::string(kPatterns[route]),
                  [route](http::ResponseWriter& writer,
                          http::Request& served) -> boost::asio::awaitable<void> {
                    std::string answer = std::to_string(route);
                    for (const auto& [name, value] : served.vars) answer.append(" ").append(name);
                    writer.Write(answer);
                    co_return;
                  });
  }
  http::ResponseRecorder recorder;
  Await(router.Serve(recorder, request));

  const std::string clean = http::CleanPath(request.path);
  if (clean != request.path) {
    // A Location beyond 65533 bytes, at most three bytes per byte of the target, cannot be sent.
    if (recorder.status() == 414) {
      FUZZ_CHECK(target.size() > 65533 / 3);
      return;
    }
    FUZZ_CHECK(recorder.status() == 301);
    FUZZ_CHECK(recorder.body().empty());
    const auto headers = recorder.headers();
    const auto location = headers.find(boost::beast::http::field::location);
    FUZZ_CHECK(location != headers.end());
    const base::Result<http::RequestTarget> redirect = http::ParseRequestTarget(location->value());
    FUZZ_CHECK(redirect.ok());
    FUZZ_CHECK(redirect.value.path == clean);
    FUZZ_CHECK(redirect.value.has_query == request.has_query);
    FUZZ_CHECK(redirect.value.raw_query == request.raw_query);
    return;
  }
  const std::optional<Match> expected = ExpectedMatch(request.path);
  if (!expected) {
    FUZZ_CHECK(recorder.status() == 404);
    return;
  }
  FUZZ_CHECK(recorder.status() == 200);
  std::string answer = std::to_string(expected->route);
  if (expected->route == kTokenRoute) answer += " token";
  if (expected->route == kDiscordRoute) answer += " discord";
  FUZZ_CHECK(recorder.body() == answer);
  if (!expected->variable.empty()) {
    const std::string_view name = expected->route == kTokenRoute ? "token" : "discord";
    FUZZ_CHECK(request.Var(name) == expected->variable);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckCleanPath(input);
  if (IsWireTarget(input)) CheckRouting(input);
  return 0;
}
