// The real server on loopback, spoken to in raw HTTP/1.x.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "http/replies.h"
#include "http/server.h"
#include "tests/unit/stderr_pipe.h"

namespace {

namespace beast_http = boost::beast::http;

// Every read and write of a test connection gives up after this long, so that a server that
// does not answer fails the test instead of hanging it.
constexpr int kIOBoundSeconds = 20;

// The letter at index i is 'a' + i % 26, so the text depends on position. Losing or doubling a
// 100-byte piece shifts what follows by 100 % 26 = 22 letters, and a comparison with Letters of
// the same size fails.
std::string Letters(size_t count) {
  std::string text(count, ' ');
  for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

std::string Repeat(std::string_view text, size_t count) {
  std::string repeated;
  for (size_t i = 0; i < count; ++i) repeated += text;
  return repeated;
}

// std::stoul throws when the query is empty or does not start with a number, so /letters and /echo
// need a numeric query; otherwise they end in an exception, as /throw does.
size_t QueryNumber(const http::Request& request) { return std::stoul(request.raw_query); }

// The handler under test: each path shows one behaviour.
boost::asio::awaitable<void> Handle(http::ResponseWriter& writer, http::Request& request) {
  const std::string& path = request.path;
  if (path == "/hello") {
    writer.Write("hello");
  } else if (path == "/status") {
    writer.WriteHeader(201);
    writer.WriteHeader(500);
    writer.Write("created");
  } else if (path == "/nothing") {
  } else if (path == "/html") {
    writer.Write("<!DOCTYPE html><p>page");
  } else if (path == "/letters") {
    std::string body = Letters(QueryNumber(request));
    for (size_t at = 0; at < body.size(); at += 100) writer.Write(body.substr(at, 100));
  } else if (path == "/owned") {
    // The same letters in two texts handed over: the first is taken, the second joins it.
    std::string body = Letters(QueryNumber(request));
    const size_t half = body.size() / 2;
    writer.WriteOwned(body.substr(0, half));
    writer.WriteOwned(body.substr(half));
  } else if (path == "/late-header") {
    writer.Write("x");
    writer.Header().set("X-Late", "1");
  } else if (path == "/newlines") {
    writer.Header().set("X-Value", "a\r\nSet-Cookie: injected=1");
  } else if (path == "/close") {
    writer.Header().set("Connection", "close");
    writer.Write("bye");
  } else if (path == "/info") {
    writer.Write(request.method + " " + request.host + " " + request.remote_address.to_string() +
                 " " + request.RequestURI());
  } else if (path == "/echo") {
    base::Result<std::string> body = co_await request.ReadBody(QueryNumber(request));
    if (!body.ok()) {
      http::Error(writer, body.error.message(),
                  body.error.kind() == base::Error::Kind::kTooLarge ? 413 : 500);
      co_return;
    }
    writer.Write(body.value);
  } else if (path == "/fields") {
    // After the body, so that a chunked body's trailer fields have been read.
    base::Result<std::string> body = co_await request.ReadBody(1000);
    if (!body.ok()) {
      http::Error(writer, body.error.message(), 500);
      co_return;
    }
    for (const http::Fields::Field& field : request.headers) {
      writer.Write(field.name + ": " + field.value + "\n");
    }
  } else if (path == "/throw") {
    throw std::runtime_error("handler failed");
  } else if (path == "/long-header") {
    // Too long for a header value; with a query, after a long body was written.
    if (request.has_query) writer.Write(Letters(QueryNumber(request)));
    writer.Header().set("X-Long", std::string(70000, 'v'));
    writer.Write("never sent");
  } else {
    http::NotFound(writer);
  }
}

// Binding to port 0 makes the system choose an unused port. The acceptor closes on return, which
// leaves the port free for the server to bind.
uint16_t FreePort(const boost::asio::ip::address& address) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {address, 0});
  return acceptor.local_endpoint().port();
}

struct Response {
  int status = 0;
  beast_http::fields headers;
  std::string body;
  // The parser's verdict, which combines the HTTP version with the Connection field: HTTP/1.1
  // without that field counts as true.
  bool keep_alive = false;
};

// A client connection with a time bound on every read and write. It is a Beast SyncReadStream,
// so answers are parsed by a parser independent of the server's writer.
class TestConnection {
 public:
  // A failed connect does not throw; it only leaves connected_ false. StartServer relies on this
  // to try again until the server listens.
  TestConnection(const std::string& address, uint16_t port) {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
    fd_ = ::socket(endpoint.protocol().family(), SOCK_STREAM, 0);
    // The bounds are set before connect, because on Linux the send timeout limits connect as well.
    timeval bound{kIOBoundSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // Each Send leaves at once, not held back until the server acknowledges the last.
    int no_delay = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    connected_ = ::connect(fd_, endpoint.data(), endpoint.size()) == 0;
  }
  ~TestConnection() { ::close(fd_); }
  // The object owns fd_, and a copy would close it a second time. Deleting the copy operations
  // also leaves the class without moves, so functions such as Connect can return one only as a
  // freshly built temporary, which is constructed in place.
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool connected() const { return connected_; }

  // Makes a single recv into the first buffer of the sequence, which is enough because read_some
  // may deliver less than was asked for. An orderly close becomes eof; a timeout or reset becomes
  // the errno value with size 0. On success error is not touched, so callers start with a cleared
  // one.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
    ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (received == 0) error = boost::asio::error::eof;
    if (received < 0) error = boost::system::error_code(errno, boost::system::system_category());
    return received > 0 ? static_cast<size_t>(received) : 0;
  }
  // The throwing form, which Beast's SyncReadStream requirements ask for beside the one with an
  // error code.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code error;
    size_t size = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return size;
  }

  void Send(std::string_view bytes) {
    if (!TrySend(bytes)) throw std::runtime_error("send failed");
  }

  // Returns true iff all of bytes went out: false once the server has closed the connection.
  bool TrySend(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Sends bytes one at a time, so that each may come with a read of its own, until the server
  // answers.
  void SendByteByByte(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size() && !WaitReadable(1); ++at) Send(bytes.substr(at, 1));
  }

  // Closes only the sending direction: the server reads end of stream, while its answer can still
  // be received.
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // Returns true iff the server has sent something within milliseconds.
  bool WaitReadable(int milliseconds) {
    // This looks at the socket only, not at bytes that Read has already taken into buffer_. A
    // connection closed by the server counts as readable too, since a recv would return at once.
    // With 0 milliseconds it checks without waiting.
    pollfd readable{fd_, POLLIN, 0};
    return ::poll(&readable, 1, milliseconds) == 1;
  }

  // Reads one answer; for a HEAD request the parser expects no body.
  Response Read(bool head = false) {
    beast_http::response_parser<beast_http::string_body> parser;
    // Lifts the parser's own body limit, so that the length of an answer is never the reason a
    // read fails.
    parser.body_limit(boost::none);
    // The answer to a HEAD request may carry a Content-Length such as 100 with no body after it.
    // Without skip the parser would wait for those bytes until the read times out.
    parser.skip(head);
    // One recv may bring in more than this answer. The surplus stays in buffer_, where the next
    // Read or ReadToEnd finds it; the pipelining test depends on that. Failures, timeouts
    // included, are thrown.
    beast_http::read(*this, buffer_, parser);
    Response response;
    response.status = static_cast<int>(parser.get().result_int());
    response.headers = parser.get().base();
    response.body = parser.get().body();
    response.keep_alive = parser.get().keep_alive();
    return response;
  }

  // Everything the server still sends until it closes the connection.
  std::string ReadToEnd() {
    // Bytes that an earlier Read took in beyond its answer come first; leaving them out would hide
    // an unexpected second answer.
    std::string rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    for (;;) {
      boost::system::error_code error;
      size_t size = read_some(boost::asio::buffer(chunk), error);
      rest.append(chunk, size);
      // Only an orderly close ends the loop normally; a timeout or reset throws. An empty result
      // therefore shows both that nothing more was sent and that the server closed the connection.
      if (error == boost::asio::error::eof) return rest;
      if (error) throw boost::system::system_error(error);
    }
  }

  // Sends request and reads its answer.
  Response Exchange(std::string_view request, bool head = false) {
    Send(request);
    return Read(head);
  }

 private:
  int fd_;
  bool connected_ = false;
  boost::beast::flat_buffer buffer_;
};

// Starts ListenAndServe on host and a free port in a thread left running until the process
// ends, and waits until it accepts connections. Returns the port.
uint16_t StartServer(const std::string& host, const std::string& connect_address,
                     const http::TimeLimits& limits = {}) {
  uint16_t port = FreePort(boost::asio::ip::make_address(connect_address));
  std::string address = host + ":" + std::to_string(port);
  // A server that cannot start shows as one that accepts no connections below.
  std::thread([address, limits] {
    http::ServeOptions options;
    options.limits = limits;
    (void)http::ListenAndServe(address, Handle, options);
  }).detach();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (TestConnection(connect_address, port).connected()) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the server on " << address << " does not accept connections";
  return port;
}

// extra_headers has to consist of whole lines, each ending in CRLF, because the empty line that
// ends the head follows directly. The Host field is there because an HTTP/1.1 request without one
// is answered 400.
std::string Get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) +
         "\r\n";
}

// Adds no Content-Length or Transfer-Encoding of its own. The caller states the framing in
// headers, which lets tests send framing that is missing, wrong or contradictory.
std::string Post(std::string_view target, std::string_view headers, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(headers) +
         "\r\n" + std::string(body);
}

// The tests of this suite share one server, started before the first of them, and open connections
// of their own. A test that makes the server close a connection thus leaves the others unaffected.
class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { port_ = StartServer("127.0.0.1", "127.0.0.1"); }

  TestConnection Connect() { return TestConnection("127.0.0.1", port_); }

  static uint16_t port_;
};

uint16_t ServerTest::port_ = 0;

TEST_F(ServerTest, KeepAliveServesRequestsOneAfterAnother) {
  TestConnection connection = Connect();
  for (const char* path : {"/hello", "/status", "/hello"}) {
    SCOPED_TRACE(path);
    Response response = connection.Exchange(Get(path));
    EXPECT_TRUE(response.keep_alive);
    // Persistence is the default in HTTP/1.1, so the server is expected not to announce it.
    EXPECT_EQ(response.headers.count("Connection"), 0u);
  }
  // Both requests leave in one write, so the second may reach the server along with the first. It
  // must be kept and answered after it, in order.
  connection.Send(Get("/nothing") + Get("/hello"));
  EXPECT_EQ(connection.Read().body, "");
  EXPECT_EQ(connection.Read().body, "hello");
}

TEST_F(ServerTest, StatusTypeAndDate) {
  struct Case {
    const char* path;
    int status;
    const char* content_type;
    const char* body;
  } cases[] = {
      {"/hello", 200, "text/plain; charset=utf-8", "hello"},
      {"/status", 201, "text/plain; charset=utf-8", "created"},
      {"/nothing", 200, "text/plain; charset=utf-8", ""},
      {"/html", 200, "text/html; charset=utf-8", "<!DOCTYPE html><p>page"},
      {"/missing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  TestConnection connection = Connect();
  // Checks the form of the date only, not that it is the current time or that the weekday fits the
  // day.
  const std::regex date(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path);
    Response response = connection.Exchange(Get(row.path));
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.headers["Content-Type"], row.content_type);
    EXPECT_EQ(response.body, row.body);
    // The declared length is compared with the bytes actually received; for /nothing this requires
    // an explicit "0".
    EXPECT_EQ(response.headers["Content-Length"], std::to_string(response.body.size()));
    EXPECT_TRUE(std::regex_match(std::string(response.headers["Date"]), date))
        << response.headers["Date"];
  }
}

TEST_F(ServerTest, HeadersSetAfterTheStatusAreNotSent) {
  TestConnection connection = Connect();
  EXPECT_EQ(connection.Exchange(Get("/late-header")).headers.count("X-Late"), 0u);
}

TEST_F(ServerTest, LineBreaksInHeaderValuesCannotStartHeaders) {
  TestConnection connection = Connect();
  Response response = connection.Exchange(Get("/newlines"));
  // CR and LF each become one space, hence the two spaces after "a". The rest stays in the value
  // as plain text.
  EXPECT_EQ(response.headers["X-Value"], "a  Set-Cookie: injected=1");
  EXPECT_EQ(response.headers.count("Set-Cookie"), 0u);
}

TEST_F(ServerTest, ContentLengthWithinTheBufferChunksBeyond) {
  TestConnection connection = Connect();
  for (const char* path : {"/letters?", "/owned?"}) {
    for (size_t size : {0, 1, 2047, 2048, 2049, 5000, 100000}) {
      SCOPED_TRACE(path + std::to_string(size));
      Response response = connection.Exchange(Get(path + std::to_string(size)));
      EXPECT_EQ(response.body, Letters(size));
      EXPECT_TRUE(response.keep_alive);
      if (size <= 2048) {
        EXPECT_EQ(response.headers["Content-Length"], std::to_string(size));
        EXPECT_EQ(response.headers.count("Transfer-Encoding"), 0u);
      } else {
        EXPECT_EQ(response.headers.count("Content-Length"), 0u);
        EXPECT_EQ(response.headers["Transfer-Encoding"], "chunked");
        EXPECT_EQ(response.headers["Content-Type"], "text/plain; charset=utf-8");
      }
    }
  }
}

TEST_F(ServerTest, HeadRunsTheHandlerAndSendsNoBody) {
  TestConnection connection = Connect();
  struct Case {
    const char* target;
    const char* content_length;
  } cases[] = {{"/letters?100", "100"}, {"/html", "22"},       {"/nothing", "0"},
               {"/letters?5000", ""},   {"/owned?100", "100"}, {"/owned?5000", ""}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.target);
    Response response = connection.Exchange(
        "HEAD " + std::string(row.target) + " HTTP/1.1\r\nHost: test\r\n\r\n", true);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers["Content-Length"], row.content_length);
    EXPECT_EQ(response.headers.count("Transfer-Encoding"), 0u);
    // A body sent after the head would show up as the start of the next answer.
    EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");
  }
  EXPECT_EQ(connection.Exchange("HEAD /html HTTP/1.1\r\nHost: test\r\n\r\n", true)
                .headers["Content-Type"],
            "text/html; charset=utf-8");
}

TEST_F(ServerTest, HTTP10ClosesUnlessAskedToKeepAlive) {
  {
    TestConnection connection = Connect();
    Response response = connection.Exchange("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(response.body, "hello");
    EXPECT_EQ(response.headers["Content-Length"], "5");
    // An HTTP/1.0 connection ends after one answer by default, so the server must close without
    // being asked.
    EXPECT_EQ(connection.ReadToEnd(), "");
  }
  {
    TestConnection connection = Connect();
    Response response =
        connection.Exchange("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // Because closing is the default in HTTP/1.0, keeping the connection has to be confirmed
    // explicitly.
    EXPECT_EQ(response.headers["Connection"], "keep-alive");
    // Too long for the buffer and no chunks for HTTP/1.0: the body ends with the connection.
    response = connection.Exchange("GET /letters?5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(response.body, Letters(5000));
    EXPECT_EQ(response.headers.count("Content-Length"), 0u);
    EXPECT_EQ(response.headers.count("Transfer-Encoding"), 0u);
    // The client's keep-alive cannot be granted here: with neither a length nor chunks, only the
    // close marks the end of the body.
    EXPECT_EQ(response.headers["Connection"], "close");
  }
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  // Three ways to the same result: the client asks for the close, the handler sets the field
  // itself, and the client asks for it on an answer long enough to be chunked.
  for (std::string request : {Get("/hello", "Connection: close\r\n"), Get("/close"),
                              Get("/letters?5000", "Connection: close\r\n")}) {
    TestConnection connection = Connect();
    Response response = connection.Exchange(request);
    EXPECT_EQ(response.headers["Connection"], "close");
    EXPECT_EQ(connection.ReadToEnd(), "");
  }
}

TEST_F(ServerTest, HostComesFromAbsoluteTargetElseHeader) {
  TestConnection connection = Connect();
  // The host in the absolute target wins over the Host field "other:1", and RequestURI gives only
  // the path and query.
  EXPECT_EQ(
      connection.Exchange("GET http://localhost:8383/info?x=1 HTTP/1.1\r\nHost: other:1\r\n\r\n")
          .body,
      "GET localhost:8383 127.0.0.1 /info?x=1");
  // The letter case of the Host value is kept.
  EXPECT_EQ(connection.Exchange("POST /info HTTP/1.1\r\nHost: LocalHost:8383\r\n\r\n").body,
            "POST LocalHost:8383 127.0.0.1 /info");
  // HTTP/1.0 may leave out Host. The host is then empty, which leaves two spaces after GET.
  EXPECT_EQ(connection.Exchange("GET /info HTTP/1.0\r\n\r\n").body, "GET  127.0.0.1 /info");
}

// A request head of exactly size bytes, made of fields of about 2 KiB, so that 1 MiB takes
// fewer than the 1000 fields allowed.
std::string HeadOfSize(size_t size) {
  std::string head = "GET /hello HTTP/1.1\r\nHost: test\r\n";
  // The 2 is the empty line that ends the head. For 1 MiB the loop makes 520 fields with values of
  // 2000 bytes and a 521st that takes up the remaining 851 bytes.
  for (int field = 0; head.size() + 2 < size; ++field) {
    std::string name = "X-Field-" + std::to_string(field) + ": ";
    // What is left for the value after the final empty line, the bytes so far, the name and this
    // field's own CRLF. The arithmetic is unsigned, so size must leave the last field room for at
    // least its name and line end; the sizes used here do.
    size_t room = size - 2 - head.size() - name.size() - 2;
    head += name + std::string(std::min<size_t>(room, 2000), 'v') + "\r\n";
  }
  return head + "\r\n";
}

// A request head for target of exactly size bytes whose one field after Host holds letters
// between two paddings, white space that the parser removes from the value.
std::string HeadWithOneField(std::string_view target, size_t size, std::string_view padding = "") {
  std::string start = "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nX-Long: ";
  std::string end = "\r\n\r\n";
  // The padding counts twice, once on each side. size must be at least the sum of the fixed parts,
  // since the subtraction is unsigned.
  size_t room = size - start.size() - end.size() - 2 * padding.size();
  return start + std::string(padding) + Letters(room) + std::string(padding) + end;
}

TEST_F(ServerTest, RequestHeadIsLimitedTo1MiBInAnyLayout) {
  const size_t kLimit = 1024 * 1024;
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"many fields, 1 byte under", HeadOfSize(kLimit - 1), 200},
      {"many fields, at the limit", HeadOfSize(kLimit), 200},
      {"one field, at the limit", HeadWithOneField("/hello", kLimit), 200},
      {"many fields, 1 byte over", HeadOfSize(kLimit + 1), 431},
      {"one field, 1 byte over", HeadWithOneField("/hello", kLimit + 1), 431},
      // What is kept stays under the limit; the head on the wire does not.
      {"one field with white space, 1 byte over",
       HeadWithOneField("/hello", kLimit + 1, std::string(4096, ' ')), 431},
      {"long target", "GET /" + std::string(kLimit, 'p') + " HTTP/1.1\r\nHost: test\r\n\r\n", 431},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A new connection for each row, because every 431 ends the one it was sent on.
    TestConnection connection = Connect();
    Response response = connection.Exchange(row.head);
    EXPECT_EQ(response.status, row.status);
    if (row.status == 200) {
      // A head at the limit must leave the connection usable, with the next request's head not
      // counted together with this one.
      EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");
      continue;
    }
    EXPECT_EQ(response.body, "Request Header Fields Too Large\n");
    EXPECT_EQ(response.headers["Connection"], "close");
    EXPECT_EQ(connection.ReadToEnd(), "");
  }
}

TEST_F(ServerTest, HandlerSeesAFieldOfNearly1MiBWhole) {
  const std::string head = HeadWithOneField("/fields", 1024 * 1024 - 10);
  const size_t value_start = head.find("X-Long: ") + 8;
  // Skips the 8 characters of "X-Long: " and leaves out the 4 of the two line ends that close the
  // head.
  const std::string value = head.substr(value_start, head.size() - 4 - value_start);
  TestConnection connection = Connect();
  Response response = connection.Exchange(head);
  EXPECT_EQ(response.status, 200);
  // Compared with == inside EXPECT_TRUE so that a mismatch prints the size and the first 100
  // bytes, not two strings of nearly 1 MiB.
  EXPECT_TRUE(response.body == "Host: test\nX-Long: " + value + "\n")
      << response.body.size() << " bytes: " << response.body.substr(0, 100);
}

TEST_F(ServerTest, HeadSentFieldByFieldIsRefusedOnceItPasses1MiB) {
  // Each piece ends one byte into the next field, so the parser, reading into the buffer a first
  // long head left behind, takes in every field before the next arrives. The head's end never
  // comes: only a limit applied as the fields are kept can answer. (Should a read end inside a
  // piece, the parser waits for 1 MiB more instead; the pieces sent cover that too.)
  TestConnection connection = Connect();
  ASSERT_EQ(connection.Exchange(HeadOfSize(40000)).status, 200);
  // The trailing X is the start of the next field's name; each piece completes it to "X-Field" and
  // ends with the X of the one after.
  connection.Send("GET /hello HTTP/1.1\r\nHost: test\r\nX");
  const std::string piece = "-Field: " + Letters(8000) + "\r\nX";
  // A piece is 8 + 8000 + 3 = 8011 bytes, so 131 pieces pass 1 MiB and 300 pass 2 MiB. With Host
  // that is at most 301 fields, far below 1000, so the answer cannot come from the limit on their
  // number. The 2 ms wait gives the server time to read each piece, and sending stops once it has
  // answered.
  for (int sent = 0; sent < 300 && !connection.WaitReadable(2); ++sent) connection.Send(piece);
  Response response = connection.Read();
  EXPECT_EQ(response.status, 431);
  EXPECT_EQ(response.headers["Connection"], "close");
}

TEST_F(ServerTest, HandlerSeesTheHeadFieldsInOrder) {
  struct Case {
    const char* name;
    std::string request;
    // The exact text /fields must produce. In the trailer row the second Host arrives after the
    // body, and neither it nor X-Trailer may appear among the header fields.
    const char* fields;
  } cases[] = {
      {"names as sent, duplicates kept", Get("/fields", "X-A: 1\r\nx-a: 2\r\nX-B: 3\r\nX-A: 4\r\n"),
       "Host: test\nX-A: 1\nx-a: 2\nX-B: 3\nX-A: 4\n"},
      {"white space around values removed",
       Get("/fields", "X-A: \t a  b \t\r\nX-Empty:\r\nX-Blank:  \r\n"),
       "Host: test\nX-A: a  b\nX-Empty: \nX-Blank: \n"},
      {"folded lines joined by a space",
       Get("/fields", "X-A: one \r\n  two\r\n\tthree\r\nX-B: b\r\n"),
       "Host: test\nX-A: one two three\nX-B: b\n"},
      {"trailer fields left out",
       Post("/fields", "Transfer-Encoding: chunked\r\n",
            "2\r\nok\r\n0\r\nX-Trailer: t\r\nHost: other\r\n\r\n"),
       "Host: test\nTransfer-Encoding: chunked\n"},
  };
  TestConnection connection = Connect();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(connection.Exchange(row.request).body, row.fields);
  }
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  // In order: no request line, a broken percent escape, a target without a leading slash, no Host,
  // two different Hosts, two equal Hosts in different letter case, and a length that is not a
  // number.
  for (std::string request :
       {std::string("NOT HTTP\r\n\r\n"), Get("/%zz"), Get("relative"),
        std::string("GET / HTTP/1.1\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n")}) {
    SCOPED_TRACE(request);
    TestConnection connection = Connect();
    Response response = connection.Exchange(request);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "Bad Request\n");
    // After a request that could not be parsed, the connection must be closed with nothing
    // following the 400.
    EXPECT_EQ(connection.ReadToEnd(), "");
  }
}

TEST_F(ServerTest, HeaderFieldsAreLimitedTo1000) {
  // (fields after Host, their text, status)
  struct Case {
    size_t fields;
    const char* field;
    // Host counts as a field, so 999 more reach the 1000 allowed and 1000 more exceed it. In the
    // last row 262000 fields of 4 bytes plus 35 other bytes make 1048035, just under 1 MiB, so the
    // number of fields must cause the 431, not the size.
    int status;
  } cases[] = {{999, "X: v\r\n", 200}, {1000, "X: v\r\n", 431}, {262000, "X:\r\n", 431}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.fields);
    TestConnection connection = Connect();
    Response response = connection.Exchange(Get("/hello", Repeat(row.field, row.fields)));
    EXPECT_EQ(response.status, row.status);
    if (row.status == 431) {
      EXPECT_EQ(response.headers["Connection"], "close");
      EXPECT_EQ(connection.ReadToEnd(), "");
    }
  }
}

TEST_F(ServerTest, DoubtfulBodyFramingIsRefusedAndCloses) {
  // Each body holds a request that would be served next if the server found no body.
  struct Case {
    const char* version;
    const char* headers;
    int status;
  } cases[] = {
      {"1.1", "Transfer-Encoding: gzip\r\n", 400},
      {"1.1", "Transfer-Encoding: identity\r\n", 400},
      {"1.1", "Transfer-Encoding: xchunked\r\n", 400},
      {"1.1", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"1.1", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"1.1", "Transfer-Encoding: \r\n", 400},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: gzip\r\n", 400},
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", 400},
      {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", 400},
      {"1.1", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", 400},
      {"1.0", "Transfer-Encoding: chunked\r\n", 400},
      // Parameters and stray characters, which a proxy might read otherwise.
      {"1.1", "Transfer-Encoding: chunked;q=1\r\n", 400},
      {"1.1", "Transfer-Encoding: chunked ;\r\n", 400},
      {"1.1", "Transfer-Encoding: chunked;\r\n", 400},
      {"1.1", "Transfer-Encoding: chun ked\r\n", 400},
      {"1.1", "Transfer-Encoding: gzip;q=1, chunked\r\n", 400},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: \"chunked\"\r\n", 400},
      // White space around the commas of a list is plain list syntax.
      {"1.1", "Transfer-Encoding: gzip ,\tchunked\r\n", 501},
      {"1.1", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.version) + " " + row.headers);
    TestConnection connection = Connect();
    Response response =
        connection.Exchange("POST /echo?100 HTTP/" + std::string(row.version) +
                            "\r\nHost: test\r\n" + row.headers + "\r\n" + Get("/hello"));
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.headers["Connection"], "close");
    EXPECT_EQ(connection.ReadToEnd(), "");
  }
  // The one coding this server reads, in any letter case.
  TestConnection connection = Connect();
  EXPECT_EQ(
      connection
          .Exchange(Post("/echo?100", "Transfer-Encoding: CHUNKED\r\n", "2\r\nok\r\n0\r\n\r\n"))
          .body,
      "ok");
  EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");
}

TEST_F(ServerTest, BodyIsReadOnRequest) {
  TestConnection connection = Connect();
  EXPECT_EQ(connection.Exchange(Post("/echo?100", "Content-Length: 5\r\n", "hello")).body, "hello");
  // Two chunks of 3 and 2 bytes are joined, and the extension after the second size is ignored.
  EXPECT_EQ(connection
                .Exchange(Post("/echo?100", "Transfer-Encoding: chunked\r\n",
                               "3\r\nhel\r\n2;ext=1\r\nlo\r\n0\r\n\r\n"))
                .body,
            "hello");
  // The limit is inclusive: 5 bytes pass a limit of 5.
  EXPECT_EQ(connection.Exchange(Post("/echo?5", "Content-Length: 5\r\n", "exact")).body, "exact");
  // With neither a length nor chunks the body is empty, and the read must return without waiting
  // for more bytes.
  EXPECT_EQ(connection.Exchange(Post("/echo?5", "", "")).body, "");
  EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");
}

TEST_F(ServerTest, BodyFailuresAreReportedAndEndTheConnection) {
  // The handler answers a body over its limit (an error of kind kTooLarge) 413, others 500.
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* message;
  } cases[] = {
      {"DeclaredLengthOverLimit", Post("/echo?100", "Content-Length: 101\r\n", ""), 413,
       "http: request body too large\n"},
      {"ChunksOverLimit",
       Post(
           "/echo?100", "Transfer-Encoding: chunked\r\n",
           "40\r\n" + std::string(64, 'x') + "\r\n40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n"),
       413, "http: request body too large\n"},
      {"BadChunkSize", Post("/echo?100", "Transfer-Encoding: chunked\r\n", "zz\r\n"), 500,
       "bad chunk\n"},
      // Line feeds in the chunk data after the line are data, not the line's end.
      {"BadChunkExtension",
       Post("/echo?100", "Transfer-Encoding: chunked\r\n", "2;=x\r\n\n\n\r\n0\r\n\r\n"), 500,
       "bad chunk extension\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TestConnection connection = Connect();
    Response response = connection.Exchange(row.request);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.message);
    EXPECT_EQ(response.headers["Connection"], "close");
    EXPECT_EQ(connection.ReadToEnd(), "");
  }
}

std::string Chunked(std::string_view target, std::string_view body, std::string_view headers = "") {
  return Post(target, "Transfer-Encoding: chunked\r\n" + std::string(headers), body);
}

// The targets of a handler that reads the body and of one that leaves it for the server to drop.
constexpr const char* kReadAndDrained[] = {"/echo?100", "/hello"};

TEST_F(ServerTest, BareLineFeedsInAChunkedBodyAreAnswered400WhetherReadOrDrained) {
  // The server's time limits are far beyond the test connection's: a body left waiting for the
  // end of a line fails the test instead of being answered. Sent whole, Beast's parser meets most
  // of these as malformed; sent byte by byte, as lines without their end.
  struct Case {
    const char* name;
    std::string_view body;
  } cases[] = {
      {"throughout", "2\nok\n0\n\n"},
      {"ending a chunk line", "2\nok\r\n0\r\n\r\n"},
      {"ending the last chunk's line", "2\r\nok\r\n0\n\r\n"},
      {"in the trailer section", "2\r\nok\r\n0\r\nX-Trailer: t\n\r\n"},
      {"after chunk data", "2\r\nok\n0\r\n\r\n"},
  };
  for (const Case& row : cases) {
    for (const char* target : kReadAndDrained) {
      for (const bool whole : {true, false}) {
        SCOPED_TRACE(std::string(row.name) + " " + target + (whole ? " whole" : " in pieces"));
        TestConnection connection = Connect();
        connection.Send(Chunked(target, whole ? row.body : ""));
        if (!whole) connection.SendByteByByte(row.body);
        Response response = connection.Read();
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, "Bad Request\n");
        EXPECT_EQ(response.headers["Connection"], "close");
        EXPECT_EQ(connection.ReadToEnd(), "");
      }
    }
  }
}

TEST_F(ServerTest, ChunkLinesMayArriveInPieces) {
  // So that a line's CR and LF come with reads of their own.
  for (const char* target : kReadAndDrained) {
    SCOPED_TRACE(target);
    TestConnection connection = Connect();
    connection.Send(Chunked(target, ""));
    connection.SendByteByByte("2;name=value\r\nok\r\n1\r\n!\r\n0\r\nX-Trailer: t\r\n\r\n");
    Response response = connection.Read();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, target == std::string_view("/hello") ? "hello" : "ok!");
    EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");
  }
}

TEST_F(ServerTest, ChunkExtensionsAndTrailerFieldsShareTheHeadLimits) {
  const size_t kLimit = 1024 * 1024;
  const std::string kHeadOf600KiB = "X-Head: " + std::string(600 * 1024, 'h') + "\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string headers;
    int status;
  } cases[] = {
      {"extension within", "2;" + std::string(kLimit - 2048, 'e') + "\r\nok\r\n0\r\n\r\n", "", 200},
      {"extension beyond", "2;" + std::string(kLimit, 'e') + "\r\nok\r\n0\r\n\r\n", "", 400},
      {"extensions beyond together, each within",
       Repeat("1;" + std::string(60000, 'e') + "\r\nx\r\n", 20) + "0\r\n\r\n", "", 400},
      {"extension of the last chunk beyond", "0;" + std::string(kLimit, 'e') + "\r\n\r\n", "", 400},
      {"head and extension beyond together",
       "2;" + std::string(600 * 1024, 'e') + "\r\nok\r\n0\r\n\r\n", kHeadOf600KiB, 400},
      {"trailer field within",
       "2\r\nok\r\n0\r\nX-Trailer: " + std::string(kLimit - 2048, 't') + "\r\n\r\n", "", 200},
      {"trailer field beyond",
       "2\r\nok\r\n0\r\nX-Trailer: " + std::string(kLimit, 't') + "\r\n\r\n", "", 431},
      {"trailer fields beyond together, each within",
       "2\r\nok\r\n0\r\n" + Repeat("X-Trailer: " + std::string(60000, 't') + "\r\n", 20) + "\r\n",
       "", 431},
      {"head and trailer field beyond together",
       "2\r\nok\r\n0\r\nX-Trailer: " + std::string(600 * 1024, 't') + "\r\n\r\n", kHeadOf600KiB,
       431},
      // With Host and Transfer-Encoding.
      {"998 trailer fields", "2\r\nok\r\n0\r\n" + Repeat("X: v\r\n", 998) + "\r\n", "", 200},
      {"999 trailer fields", "2\r\nok\r\n0\r\n" + Repeat("X: v\r\n", 999) + "\r\n", "", 431},
  };
  for (const Case& row : cases) {
    for (const char* target : kReadAndDrained) {
      SCOPED_TRACE(std::string(row.name) + " " + target);
      TestConnection connection = Connect();
      Response response = connection.Exchange(Chunked(target, row.body, row.headers));
      EXPECT_EQ(response.status, row.status);
      if (row.status == 200) {
        EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");
        continue;
      }
      EXPECT_EQ(response.body,
                row.status == 400 ? "Bad Request\n" : "Request Header Fields Too Large\n");
      EXPECT_EQ(response.headers["Connection"], "close");
    }
  }
}

TEST_F(ServerTest, ChunkMetadataWithoutEndIsRefusedAsItArrives) {
  // The client would send far more than a connection may hold; the answer must come, and the
  // connection end, after little of it.
  constexpr size_t kOffered = 128 << 20;
  constexpr size_t kMostSent = 32 << 20;
  struct Case {
    const char* start;
    int status;
  } cases[] = {{"2;", 400}, {"2\r\nok\r\n0\r\nX-Trailer: ", 431}};
  const std::string piece(64 * 1024, 'a');
  for (const Case& row : cases) {
    for (const char* target : kReadAndDrained) {
      SCOPED_TRACE(std::string(target) + " " + row.start);
      TestConnection connection = Connect();
      connection.Send(Chunked(target, row.start));
      size_t sent = 0;
      while (sent < kOffered && !connection.WaitReadable(0) && connection.TrySend(piece)) {
        sent += piece.size();
      }
      EXPECT_LT(sent, kMostSent);
      Response response = connection.Read();
      EXPECT_EQ(response.status, row.status);
      EXPECT_EQ(response.headers["Connection"], "close");
    }
  }
}

TEST_F(ServerTest, AFewEmptyLinesBeforeARequestAreIgnored) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"CRLF", "\r\n" + Get("/hello"), 200},
      {"bare LF", "\n" + Get("/hello"), 200},
      {"four of both kinds", "\r\n\n\r\n\n" + Get("/hello"), 200},
      {"five", "\r\n\n\r\n\n\r\n" + Get("/hello"), 400},
      {"a CR alone", "\r" + Get("/hello"), 400},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TestConnection connection = Connect();
    Response response = connection.Exchange(row.request);
    EXPECT_EQ(response.status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(response.body, "hello");
      EXPECT_TRUE(response.keep_alive);
    } else {
      EXPECT_EQ(connection.ReadToEnd(), "");
    }
  }
  // After a body, as some clients send them, and in pieces of their own.
  TestConnection connection = Connect();
  EXPECT_EQ(connection.Exchange(Post("/echo?100", "Content-Length: 2\r\n", "ok\r\n")).body, "ok");
  EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");
  connection.Send("\r");
  EXPECT_FALSE(connection.WaitReadable(20));
  connection.Send("\n");
  EXPECT_FALSE(connection.WaitReadable(20));
  EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");
}

TEST_F(ServerTest, BodyCutOffByTheClientIsUnexpectedEOF) {
  TestConnection connection = Connect();
  connection.Send(Post("/echo?100", "Content-Length: 10\r\n", "abc"));
  // Only 3 of the 10 declared bytes were sent. Closing just the sending side ends the server's
  // read early and still lets its answer arrive.
  connection.ShutdownSend();
  Response response = connection.Read();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "unexpected EOF\n");
}

TEST_F(ServerTest, ContinueIsSentWhenTheHandlerReadsTheBody) {
  TestConnection connection = Connect();
  // The body is held back as a real client would do. The interim 100 has no body, so Read returns
  // it as an answer of its own and leaves the final one for the next Read.
  Response interim =
      connection.Exchange(Post("/echo?100", "Content-Length: 5\r\nExpect: 100-continue\r\n", ""));
  EXPECT_EQ(interim.status, 100);
  // These are the five raw bytes of the promised body, not a request.
  Response response = connection.Exchange("hello");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  EXPECT_TRUE(response.keep_alive);

  // A handler that never reads the body gets no interim answer; the connection then ends.
  response =
      connection.Exchange(Post("/hello", "Content-Length: 5\r\nExpect: 100-continue\r\n", ""));
  EXPECT_EQ(response.status, 200);
  // Having sent no 100, the server cannot tell whether the next bytes are the body or a new
  // request.
  EXPECT_EQ(response.headers["Connection"], "close");
}

TEST_F(ServerTest, SmallUnreadBodyIsDroppedLargeOneEndsTheConnection) {
  TestConnection connection = Connect();
  Response response = connection.Exchange(Post("/hello", "Content-Length: 10\r\n", "0123456789"));
  // Once the 10 unread bytes are dropped, the next request starts at the right place, so the
  // connection can stay open.
  EXPECT_TRUE(response.keep_alive);
  response =
      connection.Exchange(Post("/hello", "Transfer-Encoding: chunked\r\n", "2\r\nab\r\n0\r\n\r\n"));
  EXPECT_TRUE(response.keep_alive);
  EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");

  // Only 1000 of the declared 1000000 bytes are sent. The answer must come without waiting for the
  // rest.
  response =
      connection.Exchange(Post("/hello", "Content-Length: 1000000\r\n", std::string(1000, 'x')));
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.headers["Connection"], "close");
  EXPECT_EQ(connection.ReadToEnd(), "");
}

TEST_F(ServerTest, HandlerExceptionIsLoggedAndClosesOnlyItsConnection) {
  // Opened and used before the exception, then used again after it, to show that connections
  // already being served survive.
  TestConnection other = Connect();
  EXPECT_EQ(other.Exchange(Get("/hello")).body, "hello");

  TestConnection connection = Connect();
  StderrPipe log;
  connection.Send(Get("/throw"));
  // The handler throws before writing anything, so the connection closes without a single byte of
  // an answer.
  EXPECT_EQ(connection.ReadToEnd(), "");
  // Date, time and client port vary, so only their form is matched; the end of the line must be
  // the exception's own text.
  EXPECT_TRUE(std::regex_match(
      log.ReadUntil("\n"),
      std::regex("[0-9/]{10} [0-9:]{8} http: panic serving 127\\.0\\.0\\.1:[0-9]+: "
                 "handler failed\n")));

  EXPECT_EQ(other.Exchange(Get("/hello")).body, "hello");
}

TEST_F(ServerTest, ConcurrentConnectionsAreServedAcrossTheLoops) {
  // Clients on threads of their own, each with connections held open together, so that every
  // loop serves several at once and handlers overlap.
  constexpr int kClients = 8;
  constexpr int kConnections = 8;
  std::vector<std::future<int>> served;
  for (int client = 0; client < kClients; ++client) {
    // launch::async forces a thread for each client; the default policy could put the work off
    // until get and run the clients one after another.
    served.push_back(std::async(std::launch::async, [this] {
      // TestConnection can be neither copied nor moved, so the vector holds pointers.
      std::vector<std::unique_ptr<TestConnection>> connections;
      for (int i = 0; i < kConnections; ++i)
        connections.push_back(std::make_unique<TestConnection>("127.0.0.1", port_));
      int answers = 0;
      for (int round = 0; round < 5; ++round) {
        // All eight requests are sent before any answer is read, which keeps a client's
        // connections busy together.
        for (auto& connection : connections)
          connection->Send(Post("/echo?100", "Content-Length: 2\r\n", "ok"));
        for (auto& connection : connections) answers += connection->Read().body == "ok";
      }
      return answers;
    }));
  }
  // Each client counts one per correct answer, 8 * 5 = 40. get also rethrows an exception from the
  // client's thread, which fails the test.
  for (std::future<int>& answers : served) EXPECT_EQ(answers.get(), kConnections * 5);
}

// The error ListenAndServe returns for address, or a note that it is serving after
// kIOBoundSeconds; the server is then left running until the process ends.
std::string ListenError(const std::string& address) {
  // Shared with the thread, because a server that does start keeps it running after this function
  // has returned.
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> error = result->get_future();
  std::thread([address, result] {
    result->set_value(http::ListenAndServe(address, Handle).message());
  }).detach();
  // A listener that wrongly succeeds never makes the future ready. The text returned then does not
  // begin like any expected error, so the test fails with a readable message instead of hanging.
  if (error.wait_for(std::chrono::seconds(kIOBoundSeconds)) != std::future_status::ready) {
    return "serving on " + address;
  }
  return error.get();
}

TEST_F(ServerTest, HeaderTooLongToSendIsAnswered500) {
  // In place before the requests, since the log line of each is read from it below.
  StderrPipe log;
  {
    TestConnection connection = Connect();
    Response response = connection.Exchange(Get("/long-header"));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Internal Server Error\n");
    EXPECT_EQ(response.headers.count("X-Long"), 0u);
    EXPECT_EQ(response.headers["Connection"], "close");
    EXPECT_EQ(connection.ReadToEnd(), "");
  }
  EXPECT_TRUE(std::regex_match(log.ReadUntil("\n"),
                               std::regex("[0-9/]{10} [0-9:]{8} http: answer too large to send "
                                          "serving 127\\.0\\.0\\.1: field value too large\n")));
  {
    // After a body longer than one chunk, too: nothing of the answer has gone out yet.
    TestConnection connection = Connect();
    Response response = connection.Exchange(Get("/long-header?5000"));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Internal Server Error\n");
    EXPECT_EQ(connection.ReadToEnd(), "");
  }
  // Waits for the second request's log line while log still exists.
  log.ReadUntil("\n");
}

TEST_F(ServerTest, ListenFailuresAreReturned) {
  struct Case {
    std::string address;
    // Only the beginning is compared, because after "lookup: " and "bind: " comes a text that the
    // table does not fix.
    std::string error_start;
  } cases[] = {
      {"8383", "listen tcp: address 8383: missing port in address"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"127.0.0.1:no-such-service", "listen tcp 127.0.0.1:no-such-service: lookup: "},
      // Numbers the system's resolver would take modulo 65536, or read with leading blanks.
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:4294967377", "listen tcp 127.0.0.1:4294967377: invalid port"},
      {"127.0.0.1:99999999999999999999", "listen tcp 127.0.0.1:99999999999999999999: invalid port"},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:+65616", "listen tcp 127.0.0.1:+65616: invalid port"},
      {"127.0.0.1: 65616", "listen tcp 127.0.0.1: 65616: lookup: "},
      {"127.0.0.1:" + std::to_string(port_),
       "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: "},
  };
  // Taken modulo 65536, 65616 would become port 80, 4294967377 port 81 and 65536 port 0, so each
  // must be refused and not served on another port. The last row fails to bind because this
  // suite's own server holds port_.
  for (const Case& row : cases) {
    std::string error = ListenError(row.address);
    EXPECT_TRUE(error.starts_with(row.error_start)) << error;
  }
}

TEST(ServerAcceptTest, RunningOutOfFileDescriptorsIsLoggedAndRetried) {
  // The descriptor limit applies to the whole process, so the shortage also affects the other
  // servers running in it; this test looks only at its own.
  uint16_t port = StartServer("127.0.0.1", "127.0.0.1");
  StderrPipe log;
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  int highest = 0;
  // Finds the highest descriptor in use. Its entries are named by number, which is why stoi can
  // read them.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit lowered = original;
  // The soft limit is one above the highest number that may be handed out, so descriptors up to
  // highest + 15 remain possible and those already open stay valid. The hard limit is unchanged,
  // which allows the soft one to be raised again later.
  lowered.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Use up every descriptor, then free one for the client: the server has none left to accept.
  std::vector<int> fillers;
  // Ends when socket fails for lack of descriptors; the bound on the count ends it in any case.
  for (int fd;
       fillers.size() < lowered.rlim_cur && (fd = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0;) {
    fillers.push_back(fd);
  }
  ::close(fillers.back());
  // Taken off the list so that the cleanup below does not close that number again after the client
  // has reused it.
  fillers.pop_back();
  // Takes the one free descriptor. The connect succeeds although the server cannot accept, because
  // the system completes it in the listening socket's queue.
  TestConnection connection("127.0.0.1", port);
  bool connected = connection.connected();
  // Results are only stored until the limit is restored and the fillers are closed. A failing
  // ASSERT returns at once and would leave the process short of descriptors for the tests that
  // follow.
  std::string logged = connected ? log.ReadUntil("retrying in 5ms\n") : "";
  ::setrlimit(RLIMIT_NOFILE, &original);
  for (int fd : fillers) ::close(fd);

  ASSERT_TRUE(connected);
  EXPECT_TRUE(std::regex_match(
      logged, std::regex("[0-9/]{10} [0-9:]{8} http: Accept error: Too many open files; "
                         "retrying in 5ms\n")))
      << logged;
  // The retry after the pause accepts the waiting connection.
  EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");
}

// A server whose time limits are short enough to pass within a test.
class TimeLimitTest : public testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kHead{600};
  static constexpr std::chrono::milliseconds kProgress{600};
  static constexpr std::chrono::milliseconds kIdle{1200};
  static constexpr std::chrono::milliseconds kBody{1200};
  static constexpr std::chrono::milliseconds kBodyStepTime{300};

  static void SetUpTestSuite() {
    port_ = StartServer("127.0.0.1", "127.0.0.1", {kHead, kProgress, kIdle, kBody, kBodyStepTime});
  }

  TestConnection Connect() { return TestConnection("127.0.0.1", port_); }

  static uint16_t port_;
};

uint16_t TimeLimitTest::port_ = 0;

TEST_F(TimeLimitTest, IdleConnectionIsClosedWithoutAnAnswer) {
  // One connection never sends anything, the other goes idle after an answer. Both must close
  // silently, without the 408 that a head once begun would get.
  TestConnection fresh = Connect();
  TestConnection used = Connect();
  EXPECT_EQ(used.Exchange(Get("/hello")).body, "hello");
  EXPECT_EQ(fresh.ReadToEnd(), "");
  EXPECT_EQ(used.ReadToEnd(), "");
}

TEST_F(TimeLimitTest, RequestsWithinTheIdleLimitKeepTheConnection) {
  TestConnection connection = Connect();
  // Four pauses of 600 ms add up to 2.4 seconds, twice the idle limit, so the connection survives
  // only if each request starts the idle time anew.
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(kIdle / 2);
    EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello") << round;
  }
}

TEST_F(TimeLimitTest, HeadNotCompleteInTimeIsAnswered408) {
  struct Case {
    const char* name;
    std::string start;  // sent at once
    size_t trickle;     // then one more byte every tenth of the head limit, this many times
  } cases[] = {
      {"HalfAHead", "GET /hello HTTP/1.1\r\nHo", 0},
      // Bytes that keep coming do not extend the head's time.
      {"Trickled", "GET /hello HTTP/1.1\r\n", 30},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TestConnection connection = Connect();
    TestConnection other = Connect();
    connection.Send(row.start);
    // Thirty steps of 60 ms last 1.8 seconds, three times the head limit, so the 408 must come
    // while bytes are still arriving. Sending stops as soon as the server has answered.
    for (size_t sent = 0; sent < row.trickle && !connection.WaitReadable(0); ++sent) {
      std::this_thread::sleep_for(kHead / 10);
      connection.Send("X");
    }
    // A stalled client holds up no one else.
    EXPECT_EQ(other.Exchange(Get("/hello")).body, "hello");
    Response response = connection.Read();
    EXPECT_EQ(response.status, 408);
    EXPECT_EQ(response.body, "Request Timeout\n");
    EXPECT_EQ(response.headers["Connection"], "close");
    EXPECT_EQ(connection.ReadToEnd(), "");
  }
}

TEST_F(TimeLimitTest, BodyThatStopsComingFailsTheRead) {
  TestConnection connection = Connect();
  // Seven of the ten bytes never come and the connection stays open, so only the progress limit
  // can end the handler's read. BodyCutOffByTheClientIsUnexpectedEOF covers the case where the
  // client closes its side.
  connection.Send(Post("/echo?100", "Content-Length: 10\r\n", "abc"));
  Response response = connection.Read();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "i/o timeout\n");
  EXPECT_EQ(response.headers["Connection"], "close");
  EXPECT_EQ(connection.ReadToEnd(), "");
}

TEST_F(TimeLimitTest, BodyNotWholeInItsTimeIsAnswered408) {
  // Each piece is sent a sixth of the body limit after the last, well within the progress limit.
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
    size_t pieces;
    int status;
  } cases[] = {
      // A byte at a time never ends a body of ten within the body limit.
      {"DeclaredByteByByte", "Content-Length: 10\r\n", "x", 10, 408},
      {"ChunkedByteByByte", "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n", 10, 408},
      // 256 KiB declared earn four steps more: sent in eight pieces, they take longer than the
      // body limit alone and end within the time they earned.
      {"DeclaredLengthEarnsTime", "Content-Length: 262144\r\n", std::string(32768, 'x'), 8, 200},
      // A chunked body earns its steps as its bytes arrive.
      {"ChunkedBytesEarnTime", "Transfer-Encoding: chunked\r\n",
       "8000\r\n" + std::string(32768, 'x') + "\r\n", 8, 200},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TestConnection connection = Connect();
    connection.Send(Post("/echo?1000000", row.head, ""));
    size_t sent = 0;
    for (; sent < row.pieces && !connection.WaitReadable(0); ++sent) {
      std::this_thread::sleep_for(kBody / 6);
      connection.Send(row.piece);
    }
    if (row.head.starts_with("Transfer-Encoding") && sent == row.pieces)
      connection.Send("0\r\n\r\n");
    Response response = connection.Read();
    EXPECT_EQ(response.status, row.status);
    if (row.status == 408) {
      EXPECT_LT(sent, row.pieces);
      EXPECT_EQ(response.body, "Request Timeout\n");
      EXPECT_EQ(response.headers["Connection"], "close");
      EXPECT_EQ(connection.ReadToEnd(), "");
    } else {
      EXPECT_EQ(response.body.size(), 262144u);
    }
  }
}

TEST_F(TimeLimitTest, AnswerTheClientDoesNotReadIsDropped) {
  TestConnection connection = Connect();
  // 64 MiB has to be more than the socket buffers on both sides take in; otherwise the server
  // could send the whole answer without the client reading any of it.
  constexpr size_t kSize = 64 << 20;
  connection.Send(Get("/letters?" + std::to_string(kSize)));
  // Once the answer has begun, nothing is read for several progress limits; then the connection
  // has been given up.
  ASSERT_TRUE(connection.WaitReadable(kIOBoundSeconds * 1000));
  std::this_thread::sleep_for(kProgress * 4);
  size_t received = 0;
  char chunk[65536];
  // Drains what was already on its way. Depending on how the server dropped the connection, the
  // end may be a close or a reset, so any error ends the loop.
  for (;;) {
    boost::system::error_code error;
    received += connection.read_some(boost::asio::buffer(chunk), error);
    if (error) break;
  }
  // received includes the head and the chunk framing, so staying below kSize shows that the body
  // was cut short.
  EXPECT_LT(received, kSize);
  EXPECT_EQ(Connect().Exchange(Get("/hello")).body, "hello");
}

TEST(ServerAddressTest, ServiceNameIsLookedUp) {
  // With port 8080 ("http-alt") held here, a listener for the service name must fail to bind.
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor holder(context);
  boost::system::error_code error;
  holder.open(boost::asio::ip::tcp::v4());
  holder.bind({boost::asio::ip::make_address("127.0.0.1"), 8080}, error);
  if (error) GTEST_SKIP() << "port 8080 is in use";
  base::Error listen = http::ListenAndServe("127.0.0.1:http-alt", Handle);
  EXPECT_TRUE(listen.message().starts_with("listen tcp 127.0.0.1:http-alt: bind: "))
      << listen.message();
}

TEST(ServerAddressTest, ListeningIsReportedWithTheBoundPort) {
  // Port 0 lets the system choose: only the listener knows which port it got.
  auto reported = std::make_shared<std::promise<uint16_t>>();
  std::future<uint16_t> port = reported->get_future();
  std::thread([reported] {
    http::ServeOptions options;
    options.on_listening = [reported](uint16_t bound) { reported->set_value(bound); };
    (void)http::ListenAndServe("127.0.0.1:0", Handle, options);
  }).detach();
  ASSERT_EQ(port.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const uint16_t bound = port.get();
  ASSERT_NE(bound, 0);
  TestConnection connection("127.0.0.1", bound);
  ASSERT_TRUE(connection.connected());
  EXPECT_EQ(connection.Exchange(Get("/hello")).body, "hello");
}

TEST(ServerAddressTest, EmptyHostListensOnEveryAddress) {
  // The empty host makes the address ":port". Probing over ::1 already requires the server to
  // listen on IPv6.
  uint16_t port = StartServer("", "::1");
  TestConnection ipv4("127.0.0.1", port);
  ASSERT_TRUE(ipv4.connected());
  // The IPv4 client appears under its IPv4-mapped IPv6 address, as it does when an IPv6 socket
  // accepts both families.
  EXPECT_EQ(ipv4.Exchange(Get("/info")).body, "GET test ::ffff:127.0.0.1 /info");
  TestConnection ipv6("::1", port);
  ASSERT_TRUE(ipv6.connected());
  EXPECT_EQ(ipv6.Exchange(Get("/info")).body, "GET test ::1 /info");
}

}  // namespace
