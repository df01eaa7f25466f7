// idle_connections: holds many idle keep-alive connections open to an HTTP server on loopback, so
// that the server's memory and its answer time for a new caller can be read meanwhile.
//
//   idle_connections --port=P [--host=127.0.0.1] [--count=10000] [--path=/a/b]
//                    [--window=256] [--setup-seconds=60] [--hold-seconds=120]
//
// Each connection sends one complete GET for PATH and reads its whole answer (Content-Length or
// chunked), which proves the server has taken the connection on; then it stays open and silent.
// At most WINDOW connections are between connecting and answered at a time, so the server's listen
// queue never overflows. When all are answered, or SETUP-SECONDS have passed, one line
//   ready open=N answered=N failed=N seconds=S
// goes to standard output. The connections are then held until HOLD-SECONDS have passed or
// SIGTERM or SIGINT arrives; the program closes them all and prints
//   closed held=N dropped_by_server=N
// before it exits (status 0 when every connection was answered, 1 otherwise).
// Only loopback addresses are accepted as HOST.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bench/tool_support.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::ErrnoText;
using bench::FileDescriptor;

enum class Phase { kConnecting, kAwaitingAnswer, kIdle, kFailed, kDropped };

struct Connection {
  FileDescriptor socket;
  Phase phase = Phase::kConnecting;
  std::string received;
};

// Returns true iff received holds one whole HTTP answer.
bool AnswerComplete(const std::string& received) {
  size_t header_end = received.find("\r\n\r\n");
  if (header_end == std::string::npos) return false;
  std::string head = received.substr(0, header_end);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t body_start = header_end + 4;
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    return received.size() >= body_start + length;
  }
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    return received.find("\r\n0\r\n\r\n", header_end) != std::string::npos ||
           received.compare(body_start, 5, "0\r\n\r\n") == 0;
  }
  return true;
}

class ConnectionHolder {
 public:
  ConnectionHolder(sockaddr_in address, std::string request)
      : address_(address), request_(std::move(request)) {}

  base::Error Init() {
    epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return base::Error::Failure(ErrnoText("epoll_create1"));
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
      return base::Error::Failure(ErrnoText("sigprocmask"));
    }
    signals_.Reset(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_.valid()) return base::Error::Failure(ErrnoText("signalfd"));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kSignalKey;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &event) != 0) {
      return base::Error::Failure(ErrnoText("epoll_ctl signalfd"));
    }
    return base::Error();
  }

  // Opens count connections, window at a time, until all are answered or the deadline passes.
  void Open(size_t count, size_t window, Clock::time_point deadline) {
    connections_.resize(count);
    size_t next = 0;
    while (!stopped_ && answered_ + failed_ < count && Clock::now() < deadline) {
      while (next < count && next - answered_ - failed_ < window) Start(next++);
      Wait(deadline);
    }
  }

  // Waits until the deadline passes or a stop signal arrives, noting connections the server drops.
  void Hold(Clock::time_point deadline) {
    while (!stopped_ && Clock::now() < deadline) Wait(deadline);
  }

  size_t opened() const { return opened_; }
  size_t answered() const { return answered_; }
  size_t failed() const { return failed_; }
  size_t dropped() const { return dropped_; }

  // Closes every connection; returns how many were still held.
  size_t CloseAll() {
    size_t held = 0;
    for (Connection& connection : connections_) {
      if (connection.phase == Phase::kIdle) ++held;
      connection.socket.Reset(-1);
    }
    return held;
  }

 private:
  static constexpr uint64_t kSignalKey = ~uint64_t{0};

  void Start(size_t index) {
    Connection& connection = connections_[index];
    base::Result<FileDescriptor> started = bench::StartConnect(epoll_.get(), address_, index);
    if (!started.ok()) return Fail(connection, started.error.message());
    connection.socket = std::move(started.value);
  }

  // Marks connection failed; reason is reported for the first failure only.
  void Fail(Connection& connection, const std::string& reason) {
    if (failed_ == 0) std::fprintf(stderr, "idle_connections: %s\n", reason.c_str());
    connection.phase = Phase::kFailed;
    connection.socket.Reset(-1);
    ++failed_;
  }

  void Wait(Clock::time_point deadline) {
    bench::WaitEvents(epoll_.get(), deadline, [this](uint64_t key, uint32_t events) {
      if (key == kSignalKey) {
        stopped_ = true;
      } else {
        Handle(connections_[key], events);
      }
    });
  }

  void Handle(Connection& connection, uint32_t events) {
    int fd = connection.socket.get();
    if (connection.phase == Phase::kConnecting && bench::ConnectEnded(events)) {
      const auto key = static_cast<uint64_t>(&connection - connections_.data());
      if (base::Error error = bench::FinishConnect(epoll_.get(), fd, key); !error.ok()) {
        return Fail(connection, error.message());
      }
      ++opened_;
      if (send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request_.size())) {
        return Fail(connection, ErrnoText("send"));
      }
      connection.phase = Phase::kAwaitingAnswer;
      return;
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) return;
    char buffer[4096];
    for (;;) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        if (connection.phase == Phase::kAwaitingAnswer) connection.received.append(buffer, got);
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The server closed the connection (or it broke).
      if (connection.phase == Phase::kIdle) {
        connection.phase = Phase::kDropped;
        connection.socket.Reset(-1);
        ++dropped_;
        return;
      }
      return Fail(connection, got == 0 ? "closed before the answer" : ErrnoText("recv"));
    }
    if (connection.phase == Phase::kAwaitingAnswer && AnswerComplete(connection.received)) {
      connection.phase = Phase::kIdle;
      connection.received = std::string();
      ++answered_;
    }
  }

  sockaddr_in address_;
  std::string request_;
  FileDescriptor epoll_;
  FileDescriptor signals_;
  std::vector<Connection> connections_;
  size_t opened_ = 0;
  size_t answered_ = 0;
  size_t failed_ = 0;
  size_t dropped_ = 0;
  bool stopped_ = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: idle_connections --port=P [--host=127.0.0.1] [--count=10000] "
               "[--path=/a/b] [--window=256] [--setup-seconds=60] [--hold-seconds=120]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags{{"host", "127.0.0.1"},   {"count", "10000"},
                                           {"path", "/a/b"},        {"window", "256"},
                                           {"setup-seconds", "60"}, {"hold-seconds", "120"}};
  if (!bench::ParseFlags(argc, argv, 1, flags)) return Usage();
  uint16_t port = 0;
  size_t count = 0;
  size_t window = 0;
  unsigned setup_seconds = 0;
  unsigned hold_seconds = 0;
  if (!bench::ParseNumber(flags["port"], port) || port == 0 ||
      !bench::ParseNumber(flags["count"], count) || !bench::ParseNumber(flags["window"], window) ||
      window == 0 || !bench::ParseNumber(flags["setup-seconds"], setup_seconds) ||
      !bench::ParseNumber(flags["hold-seconds"], hold_seconds)) {
    return Usage();
  }
  base::Result<sockaddr_in> address = bench::LoopbackAddress(flags["host"], port);
  if (!address.ok()) {
    std::fprintf(stderr, "idle_connections: %s\n", address.error.message().c_str());
    return 2;
  }
  bench::RaiseFileLimit(count);

  std::string request = "GET " + flags["path"] + " HTTP/1.1\r\nHost: " + flags["host"] + ":" +
                        flags["port"] + "\r\n\r\n";
  ConnectionHolder holder(address.value, request);
  if (base::Error error = holder.Init(); !error.ok()) {
    std::fprintf(stderr, "idle_connections: %s\n", error.message().c_str());
    return 1;
  }
  Clock::time_point started = Clock::now();
  holder.Open(count, window, started + std::chrono::seconds(setup_seconds));
  double setup_s = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("ready open=%zu answered=%zu failed=%zu seconds=%.3f\n", holder.opened(),
              holder.answered(), holder.failed(), setup_s);
  std::fflush(stdout);
  holder.Hold(Clock::now() + std::chrono::seconds(hold_seconds));
  size_t held = holder.CloseAll();
  std::printf("closed held=%zu dropped_by_server=%zu\n", held, holder.dropped());
  return holder.answered() == count ? 0 : 1;
}
