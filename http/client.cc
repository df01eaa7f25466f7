#include "http/client.h"

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/user_info.h"
#include "build_version.h"
#include "http/curl_multi.h"

namespace http {
namespace {

namespace asio = boost::asio;

constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 10000;
// The receive buffer of each exchange, the smallest libcurl takes. The answers fetched are small,
// and many exchanges may run at once, each holding its buffer until it ends: libcurl's default of
// 16 KiB would cost most of the memory of a burst of them. A longer answer is only read in more
// steps.
constexpr long kReceiveBufferBytes = 1024;
// The User-Agent of a request that gives none of its own: "friendlink/" and the build's version.
const char* DefaultUserAgent() {
  static const std::string agent = std::string("friendlink/") + kBuildVersion;
  return agent.c_str();
}
// Hosts that are never reached through a proxy, added to whatever no_proxy names.
constexpr char kLoopbackHosts[] = "localhost,127.0.0.0/8,::1";

// libcurl's process-wide set-up, done once before the first handle is made; a function-local
// static makes the first call thread-safe.
const base::Error& GlobalInit() {
  static const base::Error init = [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code == CURLE_OK ? base::Error() : base::Error::Failure(curl_easy_strerror(code));
  }();
  return init;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A header line, or libcurl's detail of a failure, without the SP and HTAB before it and the
// white space and line end after it.
std::string_view TrimLine(std::string_view text) {
  return base::TrimRight(base::TrimLeft(text, base::kHTTPWhitespace), " \t\r\n");
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The first non-empty one of the two environment variables.
std::string Environment(const char* lower_case, const char* upper_case) {
  for (const char* name : {lower_case, upper_case}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// What the header callback gathers: the headers of the latest answer head, and whether that head
// is the final answer's and complete.
struct HeadState {
  bool follow_redirects = true;
  std::vector<std::pair<std::string, std::string>> headers;
  bool in_head = false;
  bool final_head_complete = false;
  int status = 0;
};

// An answer head that libcurl does not hand over as the final answer: an interim 1xx answer, or,
// where redirects are followed, a redirect, which it follows for every 3xx status with a Location.
bool IsPassedOver(const HeadState& head) {
  if (head.status >= 100 && head.status < 200) return true;
  if (!head.follow_redirects || head.status < 300 || head.status >= 400) return false;
  for (const auto& [name, value] : head.headers) {
    if (base::EqualFoldASCII(name, "Location") && !value.empty()) return true;
  }
  return false;
}

// Takes one line of an answer head as libcurl hands it over, line end included.
void TakeHeaderLine(HeadState& head, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A status line opens a new head: interim answers and followed redirects are dropped.
    head.headers.clear();
    head.in_head = true;
    head.final_head_complete = false;
    head.status = 0;
    if (const size_t space = line.find(' '); space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), head.status);
    }
    return;
  }
  // Trailer fields after the body come through here too; they are not part of the head.
  if (!head.in_head) return;

  if (TrimLine(line).empty()) {
    head.in_head = false;
    head.final_head_complete = !IsPassedOver(head);
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
    std::string& value = head.headers.back().second;
    value += ' ';
    value += TrimLine(line);
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  head.headers.emplace_back(std::string(line.substr(0, colon)),
                            std::string(TrimLine(line.substr(colon + 1))));
}

// libcurl's callbacks must not throw; returning a count other than the one given ends the
// transfer with a write error.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  try {
    TakeHeaderLine(*static_cast<HeadState*>(user), std::string_view(data, size * count));
    return size * count;
  } catch (const std::exception&) {
    return 0;
  }
}

// Where the body callback puts the decoded bytes, and whether the answer outgrew the limit.
struct BodySink {
  std::string* body;
  size_t limit;
  bool over_limit = false;
};

size_t OnBodyBytes(char* data, size_t size, size_t count, void* user) {
  try {
    BodySink& sink = *static_cast<BodySink*>(user);
    const size_t given = size * count;
    const size_t room = sink.limit - sink.body->size();
    if (given > room) {
      sink.body->append(data, room);
      sink.over_limit = true;
      return 0;
    }
    sink.body->append(data, given);
    return given;
  } catch (const std::exception&) {
    return 0;
  }
}

// libcurl's text for code and its detail. libcurl names the proxy in some details, as it was
// given, password included; it is shown without its user information.
base::Error CurlFailure(CURLcode code, const char* detail, const std::string& proxy) {
  std::string message = curl_easy_strerror(code);
  if (*detail != '\0') {
    message += ": ";
    message += TrimLine(detail);
  }
  if (!proxy.empty()) {
    const std::string shown = base::WithoutUserInfo(proxy);
    for (size_t at = message.find(proxy); at != std::string::npos;
         at = message.find(proxy, at + shown.size())) {
      message.replace(at, proxy.size(), shown);
    }
  }
  return base::Error::Failure(std::move(message));
}

// The scheme of url in lower case, as libcurl's own parser reads it.
base::Result<std::string> SchemeOf(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle) return {{}, base::Error::Failure("out of memory")};
  CURLUcode parsed = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (parsed != CURLUE_OK) {
    return {{},
            base::Error::Failure("invalid URL " + base::WithoutUserInfo(url) + ": " +
                                 curl_url_strerror(parsed))};
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return {{}, base::Error::Failure("invalid URL " + base::WithoutUserInfo(url) + ": no scheme")};
  }
  std::string result = base::LowerASCII(scheme);
  curl_free(scheme);
  return {std::move(result), base::Error()};
}

// The proxy for a request of the given scheme, from the environment; empty for none.
std::string ProxyFor(const std::string& scheme) {
  return scheme == "https" ? Environment("https_proxy", "HTTPS_PROXY")
                           : Environment("http_proxy", "HTTP_PROXY");
}

// Sets every option of the exchange on handle, a request of the given scheme. Strings handed to
// libcurl are copied by it, except the header list and the body, which the caller keeps alive
// until the transfer ends.
CURLcode Configure(CURL* handle, const ClientRequest& request, const std::string& scheme,
                   const std::string& proxy, curl_slist* headers, HeadState* head, BodySink* body,
                   char* error_buffer) {
  std::string no_proxy = Environment("no_proxy", "NO_PROXY");
  no_proxy += no_proxy.empty() ? kLoopbackHosts : std::string(",") + kLoopbackHosts;

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy text turns libcurl's own reading of the environment off.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl sends a request again on a new connection when a kept one turns out to be closed
  // before any answer came, which the server may have done after acting on it. So only GET and
  // HEAD, which may be repeated, run on kept connections; any other request, a webhook's POST or
  // a sign-in's verification, gets a connection of its own that ends with it.
  if (request.method == "GET" || request.method == "HEAD") {
    // Over TLS, where the server may speak HTTP/2, a request waits for a connection being opened
    // to the same server instead of opening one of its own, so that requests under way together
    // share it. Plain http is always HTTP/1.1: each request under way needs a connection there,
    // and waiting would queue them.
    if (scheme == "https") set(CURLOPT_PIPEWAIT, 1L);
  } else {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_USERAGENT, DefaultUserAgent());
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // Empty text: every content coding libcurl can decode is offered and decoded.
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_HEADERFUNCTION, OnHeaderLine);
  set(CURLOPT_HEADERDATA, head);
  set(CURLOPT_WRITEFUNCTION, OnBodyBytes);
  set(CURLOPT_WRITEDATA, body);

  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || !request.body.empty()) {
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return code;
}

// The request's headers in libcurl's form, plus the lines that remove libcurl's unwanted
// defaults: "Expect: 100-continue" always, and its form Content-Type when none is given.
base::Result<HeaderList> BuildHeaderList(const ClientRequest& request) {
  HeaderList list;
  bool has_content_type = false;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    // The list keeps its first node; a new list starts at the node just made.
    list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || HasLineBreakOrNul(name) || HasLineBreakOrNul(value) ||
        name.find(':') != std::string::npos) {
      return {{}, base::Error::Failure("invalid header field " + name)};
    }
    if (base::EqualFoldASCII(name, "Content-Type")) has_content_type = true;
    // "Name:" would remove a header in libcurl's form; "Name;" sends it with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return {{}, base::Error::Failure("out of memory")};
    }
  }
  if (!append("Expect:") || (!has_content_type && !append("Content-Type:"))) {
    return {{}, base::Error::Failure("out of memory")};
  }
  return {std::move(list), base::Error()};
}

base::Result<ClientResponse> Failed(base::Error error) { return {{}, std::move(error)}; }

}  // namespace

std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFoldASCII(key, name)) return value;
  }
  return "";
}

// One coroutine for the whole exchange, the transfer's wait included: its frame is held for as
// long as the answer takes, once for every request under way.
asio::awaitable<base::Result<ClientResponse>> AsyncFetch(const ClientRequest& request) {
  try {
    if (!GlobalInit().ok()) co_return Failed(GlobalInit());
    if (request.timeout.count() <= 0)
      co_return Failed(base::Error::Failure("time limit must be positive"));

    const base::Result<std::string> scheme = SchemeOf(request.url);
    if (!scheme.ok()) co_return Failed(scheme.error);
    const std::string proxy = ProxyFor(scheme.value);
    base::Result<HeaderList> headers = BuildHeaderList(request);
    if (!headers.ok()) co_return Failed(headers.error);

    EasyHandle handle(curl_easy_init());
    if (!handle) co_return Failed(base::Error::Failure("could not create an HTTP client handle"));

    ClientResponse response;
    HeadState head;
    head.follow_redirects = request.follow_redirects;
    BodySink body{&response.body, request.max_body_bytes};
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURLcode code = Configure(handle.get(), request, scheme.value, proxy, headers.value.get(),
                              &head, &body, error_buffer);
    if (code != CURLE_OK) co_return Failed(CurlFailure(code, error_buffer, proxy));

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    CurlTransfer transfer(executor, handle.get());
    transfer.Start();
    while (!transfer.done()) co_await transfer.Wake();
    if (!transfer.failure().ok()) co_return Failed(transfer.failure());
    code = transfer.code();

    // A failure while a followed redirect was being handled is the exchange's failure even though
    // a head arrived; only a broken-off body of the final answer is reported with the answer.
    const bool redirect_failed = code == CURLE_TOO_MANY_REDIRECTS ||
                                 code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT;
    if (code != CURLE_OK && (redirect_failed || !head.final_head_complete)) {
      co_return Failed(CurlFailure(code, error_buffer, proxy));
    }
    // libcurl takes a connection closed inside the head for the end of the answer.
    if (!head.final_head_complete) {
      co_return Failed(
          base::Error::Failure("connection closed before the answer head was complete"));
    }
    if (body.over_limit) {
      response.body_error = base::Error::Failure("answer body longer than " +
                                                 std::to_string(request.max_body_bytes) + " bytes");
    } else if (code != CURLE_OK) {
      response.body_error = CurlFailure(code, error_buffer, proxy);
    }

    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective_url = nullptr;
    if (curl_easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK &&
        effective_url != nullptr) {
      response.final_url = effective_url;
    }
    response.headers = std::move(head.headers);
    co_return base::Result<ClientResponse>{std::move(response), base::Error()};
  } catch (const std::exception& failure) {
    co_return Failed(base::Error::Failure(failure.what()));
  }
}

}  // namespace http
