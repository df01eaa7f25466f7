// The HTTP client against a tiny HTTP/1.1 server on 127.0.0.1 that answers each request with
// bytes the test scripts, so that broken answers can be made on purpose.
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

// What the server sends for one request: the bytes, then a pause before it closes the
// connection (the pause ends early when the server stops).
struct Reply {
  std::string bytes;
  std::chrono::milliseconds stall{0};
};

std::string Answer(int status, const std::string& body,
                   const std::vector<std::string>& extra_headers = {}) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const std::string& header : extra_headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return text + body;
}

// One connection at a time, one request per connection. Every wait is bounded, so a broken test
// cannot hang the binary.
class LoopbackServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "loopback server could not listen";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~LoopbackServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    thread_.join();
    close(listener_);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void Serve() {
    while (!Stopping()) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      std::optional<ReceivedRequest> request = ReadRequest(connection);
      if (request) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(*request);
        }
        Reply reply = handler_(*request);
        SendAll(connection, reply.bytes);
        std::unique_lock lock(mutex_);
        stopped_.wait_for(lock, reply.stall, [this] { return stopping_; });
      }
      close(connection);
    }
  }

  static void SendAll(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }

  // Reads one request head and a body of Content-Length bytes, giving up after five seconds.
  static std::optional<ReceivedRequest> ReadRequest(int connection) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string data;
    auto read_more = [&] {
      pollfd ready{connection, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || poll(&ready, 1, 100) < 0) return false;
      if (!(ready.revents & POLLIN)) return true;
      char buffer[65536];
      ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<size_t>(got));
      return true;
    };
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return std::nullopt;
    }
    ReceivedRequest request;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t first_space = request_line.find(' ');
    size_t second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      size_t next = head.find("\r\n", line_end + 2);
      std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
      line_end = next;
    }
    size_t body_length = std::stoul(request.Header("Content-Length").value_or("0"));
    while (data.size() < head_end + 4 + body_length) {
      if (!read_more()) return std::nullopt;
    }
    request.body = data.substr(head_end + 4, body_length);
    return request;
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<ReceivedRequest> requests_;
};

// A loopback port on which nothing listens.
int ClosedPort() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

TEST(HttpClient, GetSendsGivenHeadersAndReadsAnswer) {
  LoopbackServer server([](const ReceivedRequest&) {
    return Reply{Answer(404, R"({"message": "Unknown User"})",
                        {"X-Answer: first", "x-answer: second", "Content-Type: application/json"})};
  });
  http::ClientRequest request;
  request.url = server.URL("/api/v9/users/42?x=1");
  request.headers = {{"Authorization", "Bot a.b-c"}, {"X-Empty", ""}};

  Result<http::ClientResponse> answer = http::Fetch(request);

  ASSERT_TRUE(answer.ok()) << answer.error.message();
  EXPECT_EQ(answer.value.status, 404);
  EXPECT_EQ(answer.value.body, R"({"message": "Unknown User"})");
  EXPECT_TRUE(answer.value.body_error.ok());
  EXPECT_EQ(answer.value.final_url, server.URL("/api/v9/users/42?x=1"));
  EXPECT_EQ(answer.value.Header("X-ANSWER"), "first");
  EXPECT_EQ(answer.value.Header("content-type"), "application/json");
  EXPECT_EQ(answer.value.Header("Missing"), "");

  std::vector<ReceivedRequest> received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/api/v9/users/42?x=1");
  EXPECT_EQ(received[0].Header("Authorization"), "Bot a.b-c");
  EXPECT_EQ(received[0].Header("X-Empty"), "");
  EXPECT_EQ(received[0].Header("Content-Type"), std::nullopt);
  EXPECT_EQ(received[0].body, "");
}

TEST(HttpClient, PostSendsBodyWithGivenContentTypeAndNoExpect) {
  LoopbackServer server(
      [](const ReceivedRequest&) { return Reply{Answer(200, "is_valid:true\n")}; });
  // Large enough that libcurl would otherwise ask for "100-continue" first.
  const std::string body = "openid.mode=check_authentication&x=" + std::string(70000, 'a');
  struct Case {
    std::string content_type;
    std::optional<std::string> sent_content_type;
  };
  for (const Case& row :
       {Case{"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
        Case{"", std::nullopt}}) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = server.URL("/openid/login");
    request.body = body;
    if (!row.content_type.empty()) request.headers = {{"Content-Type", row.content_type}};

    Result<http::ClientResponse> answer = http::Fetch(request);

    ASSERT_TRUE(answer.ok()) << answer.error.message();
    EXPECT_EQ(answer.value.body, "is_valid:true\n");
    const ReceivedRequest received = server.requests().back();
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.body, body);
    EXPECT_EQ(received.Header("Content-Type"), row.sent_content_type);
    EXPECT_EQ(received.Header("Expect"), std::nullopt);
  }
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers. Only the final answer's headers count.
Reply RedirectChain(const ReceivedRequest& request) {
  int left = std::stoi(request.target.substr(5));
  if (left == 0) return Reply{Answer(200, "arrived", {"X-Final: yes"})};
  return Reply{Answer(302, "", {"Location: /hop/" + std::to_string(left - 1), "X-Hop: yes"})};
}

TEST(HttpClient, FollowsTenRedirectsInARow) {
  LoopbackServer server(RedirectChain);
  http::ClientRequest request;
  request.url = server.URL("/hop/10");

  Result<http::ClientResponse> answer = http::Fetch(request);

  ASSERT_TRUE(answer.ok()) << answer.error.message();
  EXPECT_EQ(answer.value.status, 200);
  EXPECT_EQ(answer.value.body, "arrived");
  EXPECT_EQ(answer.value.final_url, server.URL("/hop/0"));
  EXPECT_EQ(answer.value.Header("X-Final"), "yes");
  EXPECT_EQ(answer.value.Header("X-Hop"), "");
  EXPECT_EQ(answer.value.Header("Location"), "");
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, RefusesTheEleventhRedirect) {
  LoopbackServer server(RedirectChain);
  http::ClientRequest request;
  request.url = server.URL("/hop/11");

  Result<http::ClientResponse> answer = http::Fetch(request);

  EXPECT_FALSE(answer.ok());
  EXPECT_NE(answer.error.message().find("redirect"), std::string::npos) << answer.error.message();
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, RefusesRedirectToOtherSchemes) {
  for (const std::string location : {"ftp://127.0.0.1/file", "file:///etc/passwd"}) {
    LoopbackServer server(
        [&](const ReceivedRequest&) { return Reply{Answer(302, "", {"Location: " + location})}; });
    http::ClientRequest request;
    request.url = server.URL("/");

    Result<http::ClientResponse> answer = http::Fetch(request);

    EXPECT_FALSE(answer.ok()) << location;
  }
}

TEST(HttpClient, KeepsOnlyTheFinalHeadAndSkipsTrailers) {
  LoopbackServer server([](const ReceivedRequest&) {
    return Reply{
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Folded: one\r\n two\r\n"
        "Connection: close\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-Trailer: yes\r\n\r\n"};
  });
  http::ClientRequest request;
  request.url = server.URL("/");

  Result<http::ClientResponse> answer = http::Fetch(request);

  ASSERT_TRUE(answer.ok()) << answer.error.message();
  EXPECT_EQ(answer.value.body, "hello");
  EXPECT_TRUE(answer.value.body_error.ok());
  EXPECT_EQ(answer.value.Header("X-Interim"), "");
  EXPECT_EQ(answer.value.Header("X-Trailer"), "");
  EXPECT_EQ(answer.value.Header("X-Folded"), "one two");
}

TEST(HttpClient, BodyBrokenOffAfterHeadGivesAnswerWithBodyError) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"short body then close",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789"}},
      {"short body then silence past the time limit",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 5000ms}},
      {"chunked body cut inside a chunk",
       Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n0123456789"}},
  };
  for (const Case& row : cases) {
    LoopbackServer server([&](const ReceivedRequest&) { return row.reply; });
    http::ClientRequest request;
    request.url = server.URL("/");
    request.timeout = 500ms;

    Result<http::ClientResponse> answer = http::Fetch(request);

    ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error.message();
    EXPECT_EQ(answer.value.status, 200) << row.name;
    EXPECT_EQ(answer.value.body, "0123456789") << row.name;
    EXPECT_FALSE(answer.value.body_error.ok()) << row.name;
    EXPECT_FALSE(answer.value.body_error.message().empty()) << row.name;
  }
}

TEST(HttpClient, FailsWithoutACompleteHead) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"closed without answer", Reply{""}},
      {"silence past the time limit", Reply{"", 5000ms}},
      {"head cut off", Reply{"HTTP/1.1 200 OK\r\nContent-Len"}},
      {"not HTTP", Reply{"hello\r\n\r\n"}},
  };
  for (const Case& row : cases) {
    LoopbackServer server([&](const ReceivedRequest&) { return row.reply; });
    http::ClientRequest request;
    request.url = server.URL("/");
    request.timeout = 500ms;

    Result<http::ClientResponse> answer = http::Fetch(request);

    EXPECT_FALSE(answer.ok()) << row.name;
    EXPECT_FALSE(answer.error.message().empty()) << row.name;
  }
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";

  Result<http::ClientResponse> answer = http::Fetch(request);

  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error.message().find("onnect"), std::string::npos) << answer.error.message();
}

TEST(HttpClient, RejectsMalformedRequests) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  struct Case {
    const char* name;
    std::string url;
    std::pair<std::string, std::string> header;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"no scheme", "127.0.0.1/", {"X", "1"}, 1000ms},
      {"unsupported scheme", "ftp://127.0.0.1/", {"X", "1"}, 1000ms},
      {"line break in a value", url, {"Authorization", "Bot x\r\nX-Evil: 1"}, 1000ms},
      {"NUL in a value", url, {"Authorization", std::string("Bot x\0y", 7)}, 1000ms},
      {"line break in a name", url, {"X\nY", "1"}, 1000ms},
      {"colon in a name", url, {"X:Y", "1"}, 1000ms},
      {"time limit of zero", url, {"X", "1"}, 0ms},
  };
  for (const Case& row : cases) {
    http::ClientRequest request;
    request.url = row.url;
    request.headers = {row.header};
    request.timeout = row.timeout;

    Result<http::ClientResponse> answer = http::Fetch(request);

    EXPECT_FALSE(answer.ok()) << row.name;
  }
}

// Proxy variables are process-wide; each test sets those it needs and the fixture restores them.
class HttpClientProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kNames) {
      unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end()) setenv(name, it->second.c_str(), 1);
    }
  }

  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "no_proxy",   "NO_PROXY",   "all_proxy",   "ALL_PROXY"};
  std::map<std::string, std::string> saved_;
};

TEST_F(HttpClientProxy, HttpGoesThroughHttpProxyLowerCaseFirst) {
  LoopbackServer upper([](const ReceivedRequest&) { return Reply{Answer(200, "upper")}; });
  LoopbackServer lower([](const ReceivedRequest&) { return Reply{Answer(200, "lower")}; });
  http::ClientRequest request;
  request.url = "http://discord.example/api/v9/users/1";

  setenv("HTTP_PROXY", upper.Address().c_str(), 1);
  Result<http::ClientResponse> through_upper = http::Fetch(request);
  setenv("http_proxy", lower.Address().c_str(), 1);
  Result<http::ClientResponse> through_lower = http::Fetch(request);

  ASSERT_TRUE(through_upper.ok()) << through_upper.error.message();
  EXPECT_EQ(through_upper.value.body, "upper");
  ASSERT_EQ(upper.requests().size(), 1u);
  EXPECT_EQ(upper.requests()[0].target, "http://discord.example/api/v9/users/1");
  ASSERT_TRUE(through_lower.ok()) << through_lower.error.message();
  EXPECT_EQ(through_lower.value.body, "lower");
}

TEST_F(HttpClientProxy, HttpsGoesThroughHttpsProxy) {
  LoopbackServer http_proxy([](const ReceivedRequest&) { return Reply{Answer(200, "")}; });
  LoopbackServer https_proxy([](const ReceivedRequest&) { return Reply{Answer(403, "")}; });
  setenv("HTTP_PROXY", http_proxy.Address().c_str(), 1);
  setenv("HTTPS_PROXY", https_proxy.Address().c_str(), 1);
  http::ClientRequest request;
  request.url = "https://discord.example/api/v9/users/1";

  Result<http::ClientResponse> answer = http::Fetch(request);

  // The proxy refuses the tunnel, so the exchange fails without an answer head.
  EXPECT_FALSE(answer.ok());
  EXPECT_TRUE(http_proxy.requests().empty());
  ASSERT_EQ(https_proxy.requests().size(), 1u);
  EXPECT_EQ(https_proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(https_proxy.requests()[0].target, "discord.example:443");
}

TEST_F(HttpClientProxy, LoopbackHostsAreReachedDirectly) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{Answer(200, "direct")}; });
  const std::string dead_proxy = "127.0.0.1:" + std::to_string(ClosedPort());
  setenv("http_proxy", dead_proxy.c_str(), 1);
  setenv("HTTP_PROXY", dead_proxy.c_str(), 1);
  setenv("no_proxy", "unrelated.example", 1);
  http::ClientRequest request;

  for (const std::string& url :
       {server.URL("/"), "http://localhost:" + server.Address().substr(10) + "/"}) {
    request.url = url;
    Result<http::ClientResponse> answer = http::Fetch(request);
    ASSERT_TRUE(answer.ok()) << url << ": " << answer.error.message();
    EXPECT_EQ(answer.value.body, "direct");
  }
}

}  // namespace
