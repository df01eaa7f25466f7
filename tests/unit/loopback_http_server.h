// A tiny HTTP/1.1 server on 127.0.0.1 for unit tests of outgoing requests. It records every
// request and answers each with bytes the test scripts, so that broken answers can be made on
// purpose. It serves every connection on a thread of its own, one request per connection, so that
// requests can be held open together; every wait is bounded, so a broken test cannot hang the
// binary.
#ifndef FRIENDLINK_TESTS_UNIT_LOOPBACK_HTTP_SERVER_H_
#define FRIENDLINK_TESTS_UNIT_LOOPBACK_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace loopback {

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

// A whole answer: status line, the extra headers, Content-Length, "Connection: close", body.
inline std::string Answer(int status, const std::string& body,
                          const std::vector<std::string>& extra_headers = {}) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const std::string& header : extra_headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return text + body;
}

// Serves on a free loopback port from construction until destruction.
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
        listen(listener_, 64) != 0 ||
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
    std::vector<std::thread> connections;
    while (!Stopping()) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      connections.emplace_back([this, connection] { ServeConnection(connection); });
    }
    for (std::thread& connection : connections) connection.join();
  }

  void ServeConnection(int connection) {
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
inline int ClosedPort() {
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

}  // namespace loopback

#endif  // FRIENDLINK_TESTS_UNIT_LOOPBACK_HTTP_SERVER_H_
