// The HTTP client against a loopback server that answers each request with scripted bytes.
#include "http/client.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "build_version.h"
#include "tests/unit/await.h"
#include "tests/unit/loopback_http_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using loopback::Answer;
using loopback::ClosedPort;
using loopback::LoopbackServer;
using loopback::ReceivedRequest;
using loopback::Reply;

TEST(HttpClient, GetSendsGivenHeadersAndReadsAnswer) {
  LoopbackServer server([](const ReceivedRequest&) {
    return Reply{Answer(404, R"({"message": "Unknown User"})",
                        {"X-Answer: first", "x-answer: second", "Content-Type: application/json"})};
  });
  http::ClientRequest request;
  request.url = server.URL("/api/v9/users/42?x=1");
  request.headers = {{"Authorization", "Bot a.b-c"}, {"X-Empty", ""}};

  base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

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
  EXPECT_EQ(received[0].Header("User-Agent"), std::string("friendlink/") + kBuildVersion);
  EXPECT_EQ(received[0].body, "");
}

TEST(HttpClient, UserAgentGivenReplacesTheDefault) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{Answer(200, "")}; });
  http::ClientRequest request;
  request.url = server.URL("/");
  request.headers = {{"user-agent", "DiscordBot (https://links.example, 1.1.0)"}};

  ASSERT_TRUE(Await(http::AsyncFetch(request)).ok());

  std::vector<ReceivedRequest> received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  int agents = 0;
  for (const auto& [name, value] : received[0].headers)
    agents += strcasecmp(name.c_str(), "User-Agent") == 0;
  EXPECT_EQ(agents, 1);
  EXPECT_EQ(received[0].Header("User-Agent"), "DiscordBot (https://links.example, 1.1.0)");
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

    base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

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

  base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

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

  base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

  EXPECT_FALSE(answer.ok());
  EXPECT_NE(answer.error.message().find("redirect"), std::string::npos) << answer.error.message();
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, ARedirectNotToBeFollowedIsTheAnswer) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    LoopbackServer server([&](const ReceivedRequest&) {
      return Reply{Answer(status, "moved", {"Location: /elsewhere"})};
    });
    http::ClientRequest request;
    request.method = "POST";
    request.url = server.URL("/hook");
    request.body = "event";
    request.follow_redirects = false;

    base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

    ASSERT_TRUE(answer.ok()) << answer.error.message();
    EXPECT_EQ(answer.value.status, status);
    EXPECT_EQ(answer.value.body, "moved");
    EXPECT_EQ(answer.value.Header("Location"), "/elsewhere");
    EXPECT_EQ(answer.value.final_url, server.URL("/hook"));
    const std::vector<ReceivedRequest> received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ((std::pair{received[0].method, received[0].target}),
              (std::pair<std::string, std::string>{"POST", "/hook"}));
  }
}

TEST(HttpClient, FailsWhenARedirectCannotBeFollowed) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  for (const std::string& location :
       {std::string("ftp://127.0.0.1/file"), std::string("file:///etc/passwd"), closed}) {
    for (int status : {301, 302, 303, 305, 307, 308}) {
      LoopbackServer server([&](const ReceivedRequest&) {
        return Reply{Answer(status, "", {"Location: " + location})};
      });
      http::ClientRequest request;
      request.url = server.URL("/");

      base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

      EXPECT_FALSE(answer.ok()) << status << " to " << location;
    }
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

  base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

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

    base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

    ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error.message();
    EXPECT_EQ(answer.value.status, 200) << row.name;
    EXPECT_EQ(answer.value.body, "0123456789") << row.name;
    EXPECT_FALSE(answer.value.body_error.ok()) << row.name;
    EXPECT_FALSE(answer.value.body_error.message().empty()) << row.name;
  }
}

// A gzip stream that inflates to size zero bytes: one deflate block with fixed codes, a literal
// zero and then copies of 258 bytes at distance 1, so that a few KiB inflate to MiBs.
std::string GzipOfZeros(size_t size) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  uint32_t bits = 0;
  int bit_count = 0;
  auto put_bits = [&](uint32_t value, int count) {  // deflate packs fields from the low bit
    for (int i = 0; i < count; ++i) {
      bits |= ((value >> i) & 1u) << bit_count;
      if (++bit_count == 8) {
        out += static_cast<char>(bits);
        bits = 0;
        bit_count = 0;
      }
    }
  };
  auto put_code = [&](uint32_t code, int length) {  // and Huffman codes from their high bit
    for (int i = length - 1; i >= 0; --i) put_bits((code >> i) & 1u, 1);
  };
  put_bits(1, 1);  // the last block
  put_bits(1, 2);  // with fixed codes
  size_t left = size;
  if (left > 0) {
    put_code(0x30, 8);  // literal 0
    --left;
  }
  for (; left >= 258; left -= 258) {
    put_code(0xC5, 8);  // length 258
    put_code(0, 5);     // distance 1
  }
  for (; left > 0; --left) put_code(0x30, 8);
  put_code(0, 7);  // end of block
  if (bit_count > 0) out += static_cast<char>(bits);

  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  for (uint32_t word : {crc, static_cast<uint32_t>(size)}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((word >> (8 * i)) & 0xFFu);
  }
  return out;
}

TEST(HttpClient, BodyPastTheLimitBreaksOffThere) {
  constexpr size_t kLimit = 1 << 20;
  const size_t no_limit = http::ClientRequest().max_body_bytes;
  const std::string gzip = "Content-Encoding: gzip";
  struct Case {
    const char* name;
    Reply reply;
    size_t limit;
    std::string body;
    bool broke_off;
  };
  const Case cases[] = {
      {"plain body at the limit", Reply{Answer(200, std::string(kLimit, 'x'))}, kLimit,
       std::string(kLimit, 'x'), false},
      {"plain body one byte past the limit", Reply{Answer(200, std::string(kLimit + 1, 'x'))},
       kLimit, std::string(kLimit, 'x'), true},
      {"chunked body past the limit",
       Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string("a\r\n0123456789\r\n") + "a\r\n0123456789\r\n0\r\n\r\n"},
       15, "012345678901234", true},
      {"gzip body inflating to the limit", Reply{Answer(200, GzipOfZeros(kLimit), {gzip})}, kLimit,
       std::string(kLimit, '\0'), false},
      {"gzip body inflating far past the limit",
       Reply{Answer(200, GzipOfZeros(8 * kLimit), {gzip})}, kLimit, std::string(kLimit, '\0'),
       true},
      {"no limit unless one is given", Reply{Answer(200, GzipOfZeros(3 * kLimit), {gzip})},
       no_limit, std::string(3 * kLimit, '\0'), false},
  };
  for (const Case& row : cases) {
    LoopbackServer server([&](const ReceivedRequest&) { return row.reply; });
    http::ClientRequest request;
    request.url = server.URL("/");
    request.max_body_bytes = row.limit;

    base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

    ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error.message();
    EXPECT_EQ(answer.value.status, 200) << row.name;
    EXPECT_EQ(answer.value.body.size(), row.body.size()) << row.name;
    EXPECT_TRUE(answer.value.body == row.body) << row.name;
    if (row.broke_off) {
      EXPECT_EQ(answer.value.body_error.message(),
                "answer body longer than " + std::to_string(row.limit) + " bytes")
          << row.name;
    } else {
      EXPECT_TRUE(answer.value.body_error.ok())
          << row.name << ": " << answer.value.body_error.message();
    }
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

    base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

    EXPECT_FALSE(answer.ok()) << row.name;
    EXPECT_FALSE(answer.error.message().empty()) << row.name;
  }
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";

  base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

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

    base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

    EXPECT_FALSE(answer.ok()) << row.name;
  }
}

// Keeps every request it is given waiting and counts how many wait at once. It opens when
// open_at requests wait together, or when Open is called; a request still waiting after five
// seconds gets 503, so that a client which never has them under way together fails the test
// instead of hanging it.
class WaitingRoom {
 public:
  static constexpr int kOnlyWhenOpened = 0;

  explicit WaitingRoom(int open_at) : open_at_(open_at) {}

  Reply Hold() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    if (waiting_ == open_at_) opened_ = true;
    changed_.notify_all();
    const bool opened = changed_.wait_for(lock, 5s, [this] { return opened_; });
    --waiting_;
    return Reply{opened ? Answer(200, "served") : Answer(503, "never opened")};
  }

  void Open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
  }

  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  const int open_at_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool opened_ = false;
};

asio::awaitable<void> FetchInto(http::ClientRequest request,
                                base::Result<http::ClientResponse>& into) {
  into = co_await http::AsyncFetch(request);
}

// Sleeps on the loop, 10 ms at a time and five seconds at most, until room holds count requests.
asio::awaitable<void> UntilWaiting(const WaitingRoom& room, int count) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (int step = 0; room.waiting() < count && step < 500; ++step) {
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Sends request once the others wait in room, notes how many still wait when it is over, then
// lets them go.
asio::awaitable<void> FetchWhileOthersWait(WaitingRoom& room, int others,
                                           http::ClientRequest request,
                                           base::Result<http::ClientResponse>& into,
                                           int& still_waiting) {
  co_await UntilWaiting(room, others);
  into = co_await http::AsyncFetch(request);
  still_waiting = room.waiting();
  room.Open();
}

TEST(HttpClientOnOneLoop, RequestsAreUnderWayTogether) {
  constexpr int kRequests = 20;
  WaitingRoom room(kRequests);
  LoopbackServer server([&](const ReceivedRequest&) { return room.Hold(); });
  http::ClientRequest request;
  request.url = server.URL("/");
  std::vector<base::Result<http::ClientResponse>> answers(kRequests);

  asio::io_context loop;
  for (base::Result<http::ClientResponse>& answer : answers) {
    asio::co_spawn(loop, FetchInto(request, answer), asio::detached);
  }
  loop.run();

  for (const base::Result<http::ClientResponse>& answer : answers) {
    ASSERT_TRUE(answer.ok()) << answer.error.message();
    EXPECT_EQ(answer.value.status, 200) << answer.value.body;
  }
}

TEST(HttpClientOnOneLoop, ATimeLimitEndsOnlyItsOwnRequest) {
  constexpr int kOthers = 3;
  WaitingRoom room(WaitingRoom::kOnlyWhenOpened);
  LoopbackServer held([&](const ReceivedRequest&) { return room.Hold(); });
  LoopbackServer silent([](const ReceivedRequest&) { return Reply{"", 5000ms}; });
  http::ClientRequest patient;
  patient.url = held.URL("/");
  http::ClientRequest hasty;
  hasty.url = silent.URL("/");
  hasty.timeout = 300ms;
  std::vector<base::Result<http::ClientResponse>> others(kOthers);
  base::Result<http::ClientResponse> limited;
  int still_waiting = -1;

  asio::io_context loop;
  for (base::Result<http::ClientResponse>& answer : others) {
    asio::co_spawn(loop, FetchInto(patient, answer), asio::detached);
  }
  asio::co_spawn(loop, FetchWhileOthersWait(room, kOthers, hasty, limited, still_waiting),
                 asio::detached);
  loop.run();

  ASSERT_FALSE(limited.ok());
  EXPECT_NE(limited.error.message().find("timed out"), std::string::npos)
      << limited.error.message();
  EXPECT_EQ(still_waiting, kOthers);
  for (const base::Result<http::ClientResponse>& answer : others) {
    ASSERT_TRUE(answer.ok()) << answer.error.message();
    EXPECT_EQ(answer.value.status, 200);
    EXPECT_EQ(answer.value.body, "served");
  }
}

TEST(HttpClientOnOneLoop, LoopDestroyedDuringARequestLetsItGo) {
  WaitingRoom room(WaitingRoom::kOnlyWhenOpened);
  LoopbackServer server([&](const ReceivedRequest&) { return room.Hold(); });
  http::ClientRequest request;
  request.url = server.URL("/");
  base::Result<http::ClientResponse> abandoned;

  {
    asio::io_context loop;
    asio::co_spawn(loop, FetchInto(request, abandoned), asio::detached);
    for (int step = 0; room.waiting() < 1 && step < 500; ++step) loop.run_for(10ms);
    ASSERT_EQ(room.waiting(), 1);
  }
  room.Open();

  EXPECT_EQ(abandoned.value.status, 0);
  // Another loop on the same thread fetches as before.
  base::Result<http::ClientResponse> later = Await(http::AsyncFetch(request));
  ASSERT_TRUE(later.ok()) << later.error.message();
  EXPECT_EQ(later.value.status, 200);
}

// Lowers the process's limit of open file descriptors and holds every descriptor under it but
// spare with sockets of its own; gives them back and restores the limit when it goes.
class FewDescriptors {
 public:
  explicit FewDescriptors(int spare) {
    getrlimit(RLIMIT_NOFILE, &original_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = original_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + spare + 16);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0;) held_.push_back(fd);
    for (int freed = 0; freed < spare && !held_.empty(); ++freed) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;
  ~FewDescriptors() {
    setrlimit(RLIMIT_NOFILE, &original_);
    for (int fd : held_) ::close(fd);
  }

 private:
  rlimit original_{};
  std::vector<int> held_;
};

// A burst of requests on a server's loop with fewer descriptors free than the burst needs, the
// loopback server's own accepts included: those that cannot open a socket, or whose connection
// the server cannot accept, fail; every one ends with an answer or an error, and the loop fetches
// as before once descriptors are free again.
TEST(HttpClientOnOneLoop, BurstBeyondTheFreeDescriptorsEndsEveryRequest) {
  constexpr int kRequests = 50;
  LoopbackServer server([](const ReceivedRequest&) { return Reply{Answer(200, "served")}; });
  http::ClientRequest request;
  request.url = server.URL("/");
  request.timeout = 1000ms;
  asio::io_context loop;
  base::Result<http::ClientResponse> before;
  asio::co_spawn(loop, FetchInto(request, before), asio::detached);
  loop.run();
  ASSERT_TRUE(before.ok()) << before.error.message();

  for (int spare : {0, 4}) {
    SCOPED_TRACE(spare);
    std::vector<base::Result<http::ClientResponse>> answers(kRequests);
    {
      const FewDescriptors few(spare);
      loop.restart();
      for (auto& answer : answers) asio::co_spawn(loop, FetchInto(request, answer), asio::detached);
      for (int step = 0; step < 100 && !loop.stopped(); ++step) loop.run_for(100ms);
    }
    int failed = 0;
    for (const base::Result<http::ClientResponse>& answer : answers) {
      if (answer.ok()) {
        // A request that never ended still holds an empty answer.
        EXPECT_EQ(answer.value.status, 200);
        EXPECT_EQ(answer.value.body, "served");
      } else {
        EXPECT_FALSE(answer.error.message().empty());
        ++failed;
      }
    }
    EXPECT_GT(failed, 0);

    base::Result<http::ClientResponse> after;
    loop.restart();
    asio::co_spawn(loop, FetchInto(request, after), asio::detached);
    loop.run();
    ASSERT_TRUE(after.ok()) << after.error.message();
    EXPECT_EQ(after.value.body, "served");
  }
}

// A loop that has not watched a socket yet needs descriptors for that; without any it fails the
// request instead of throwing. (The sanitizers' runtime needs descriptors of its own to report, so
// the sanitizer builds leave this test out by its name.)
TEST(HttpClientOnOneLoop, RunningOutOfFileDescriptorsOnAFreshLoopFailsTheRequest) {
  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  base::Result<http::ClientResponse> answer;
  {
    const FewDescriptors none(0);
    answer = Await(http::AsyncFetch(request));
  }
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error.message().find("Too many open files"), std::string::npos)
      << answer.error.message();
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
  base::Result<http::ClientResponse> through_upper = Await(http::AsyncFetch(request));
  setenv("http_proxy", lower.Address().c_str(), 1);
  base::Result<http::ClientResponse> through_lower = Await(http::AsyncFetch(request));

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

  base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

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
    base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));
    ASSERT_TRUE(answer.ok()) << url << ": " << answer.error.message();
    EXPECT_EQ(answer.value.body, "direct");
  }
}

TEST_F(HttpClientProxy, ErrorsShowNoUserInformation) {
  struct Case {
    const char* name;
    const char* proxy;  // the http_proxy variable, or null for none
    const char* url;
  };
  const Case cases[] = {
      {"proxy libcurl cannot read", "http://user:s3cret@[bad", "http://discord.example/"},
      {"proxy of a scheme libcurl refuses", "ftp://user:s3cret@proxy.example:1",
       "http://discord.example/"},
      {"proxy without a scheme", "user:s3cret@[bad", "http://discord.example/"},
      {"address libcurl cannot read", nullptr, "http://user:s3cret@[bad/api"},
      {"address with a space", nullptr, "http://user:s3cret@discord example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("http_proxy");
    if (c.proxy != nullptr) setenv("http_proxy", c.proxy, 1);
    http::ClientRequest request;
    request.url = c.url;

    base::Result<http::ClientResponse> answer = Await(http::AsyncFetch(request));

    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error.message().find("s3cret"), std::string::npos) << answer.error.message();
    EXPECT_NE(answer.error.message().find("***@"), std::string::npos) << answer.error.message();
  }
}

}  // namespace
