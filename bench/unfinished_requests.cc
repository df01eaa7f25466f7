// unfinished_requests: opens many connections to an HTTP server on loopback and sends on each the
// same large request but for its end, so that the server has to hold them all unfinished; reads
// the server's memory meanwhile and what it answered.
//
//   unfinished_requests --port=P --kind=head|body [--host=127.0.0.1] [--count=3000]
//                       [--size=1047552] [--path=/a/b] [--window=256] [--setup-seconds=120]
//                       [--hold-seconds=5] [--watch-pid=PID]
//
// kind head: "GET PATH" with a header field of SIZE bytes, without the blank line that would end
// the head. kind body: "POST PATH" declaring a Content-Length of SIZE and sending all of it but
// the last byte (an empty JSON list padded with spaces). At most WINDOW connections are connecting
// at a time; every connected one sends as fast as the server reads. The load is in place once each
// connection has sent everything or has been answered or closed by the server, or SETUP-SECONDS
// have passed; the connections are then held for HOLD-SECONDS more, and closed.
//
// With --watch-pid, the peak resident memory of process PID is reset just before the first
// connection (5 written to /proc/PID/clear_refs), sampled every 20 ms until the connections are
// closed, and its VmHWM read then.
//
// Output, KEY=VALUE pairs for the bench script:
//   connections=N held=N refused=N other=N dropped=N failed=N sending=N seconds=S
//     [rss_before_kib=K hwm_kib=K rss_peak_kib=K threads_peak=N]
// held: everything sent, no answer; refused: answered 503; other: answered another status;
// dropped: closed by the server without an answer; failed: no connection; sending: still
// sending when SETUP-SECONDS ran out. seconds is the time the load took to be in place. Exit status
// 0 iff every connection was opened. Only loopback addresses are accepted as HOST.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bench/tool_support.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::ErrnoText;
using bench::FileDescriptor;

// The most one send takes of the request, so that every connection gets its turn.
constexpr size_t kSendStep = 256 * 1024;

enum class Phase { kConnecting, kSending, kHeld, kAnswered, kDropped, kFailed };

struct Connection {
  FileDescriptor socket;
  Phase phase = Phase::kConnecting;
  size_t sent = 0;
  // The start of the answer, enough for its status line.
  std::string received;
};

class Load {
 public:
  Load(sockaddr_in address, std::string request)
      : address_(address), request_(std::move(request)) {}

  base::Error Init() {
    epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
    return epoll_.valid() ? base::Error() : base::Error::Failure(ErrnoText("epoll_create1"));
  }

  // Opens count connections, window connecting at a time, and sends on each until every one has
  // sent its request, been answered or closed, or the deadline has passed.
  void Open(size_t count, size_t window, Clock::time_point deadline, bench::Watch* watch) {
    connections_.resize(count);
    size_t next = 0;
    while (Settled() < count && Clock::now() < deadline) {
      while (next < count && connecting_ < window) Start(next++);
      Wait(std::min(deadline, Clock::now() + bench::Watch::kSampleInterval));
      if (watch) watch->Sample();
    }
  }

  // Keeps the connections open until the deadline, noting answers and closes.
  void Hold(Clock::time_point deadline, bench::Watch* watch) {
    while (Clock::now() < deadline) {
      Wait(std::min(deadline, Clock::now() + bench::Watch::kSampleInterval));
      if (watch) watch->Sample();
    }
  }

  void CloseAll() {
    for (Connection& connection : connections_) connection.socket.Reset(-1);
  }

  std::string Report() const {
    size_t held = 0, refused = 0, other = 0, dropped = 0, failed = 0, sending = 0;
    for (const Connection& connection : connections_) {
      switch (connection.phase) {
        case Phase::kHeld:
          ++held;
          break;
        case Phase::kAnswered:
          ++(connection.received.starts_with("HTTP/1.1 503 ") ? refused : other);
          break;
        case Phase::kDropped:
          ++dropped;
          break;
        case Phase::kFailed:
        case Phase::kConnecting:
          ++failed;
          break;
        case Phase::kSending:
          ++sending;
          break;
      }
    }
    return "connections=" + std::to_string(connections_.size()) + " held=" + std::to_string(held) +
           " refused=" + std::to_string(refused) + " other=" + std::to_string(other) +
           " dropped=" + std::to_string(dropped) + " failed=" + std::to_string(failed) +
           " sending=" + std::to_string(sending);
  }

  bool AllOpened() const {
    return std::none_of(connections_.begin(), connections_.end(), [](const Connection& c) {
      return c.phase == Phase::kFailed || c.phase == Phase::kConnecting;
    });
  }

 private:
  // Connections that have sent their request or that the server has answered or closed.
  size_t Settled() const {
    return std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) {
      return c.phase != Phase::kConnecting && c.phase != Phase::kSending;
    });
  }

  void Start(size_t index) {
    Connection& connection = connections_[index];
    base::Result<FileDescriptor> started = bench::StartConnect(epoll_.get(), address_, index);
    if (!started.ok()) return Fail(connection, started.error.message());
    connection.socket = std::move(started.value);
    ++connecting_;
  }

  void Fail(Connection& connection, const std::string& reason) {
    if (!reported_failure_) std::fprintf(stderr, "unfinished_requests: %s\n", reason.c_str());
    reported_failure_ = true;
    if (connection.phase == Phase::kConnecting && connection.socket.valid()) --connecting_;
    connection.phase = Phase::kFailed;
    connection.socket.Reset(-1);
  }

  void SetEvents(const Connection& connection, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = static_cast<uint64_t>(&connection - connections_.data());
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.socket.get(), &event);
  }

  void Wait(Clock::time_point until) {
    bench::WaitEvents(epoll_.get(), until,
                      [this](uint64_t key, uint32_t events) { Handle(connections_[key], events); });
  }

  void Handle(Connection& connection, uint32_t events) {
    const int fd = connection.socket.get();
    if (fd < 0) return;
    if (connection.phase == Phase::kConnecting) {
      if (!bench::ConnectEnded(events)) return;
      const auto key = static_cast<uint64_t>(&connection - connections_.data());
      if (base::Error error = bench::FinishConnect(epoll_.get(), fd, key); !error.ok()) {
        return Fail(connection, error.message());
      }
      --connecting_;
      connection.phase = Phase::kSending;
      SetEvents(connection, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
      return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) return Receive(connection);
    if (connection.phase == Phase::kSending && (events & EPOLLOUT)) Send(connection);
  }

  void Send(Connection& connection) {
    const size_t step = std::min(kSendStep, request_.size() - connection.sent);
    const ssize_t sent =
        send(connection.socket.get(), request_.data() + connection.sent, step, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) Receive(connection);
      return;
    }
    connection.sent += static_cast<size_t>(sent);
    if (connection.sent == request_.size()) {
      connection.phase = Phase::kHeld;
      SetEvents(connection, EPOLLIN | EPOLLRDHUP);
    }
  }

  // Reads what the server sent, up to its close; a connection it closed or answered is done.
  void Receive(Connection& connection) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = recv(connection.socket.get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        if (connection.received.size() < 64) connection.received.append(buffer, got);
        connection.phase = Phase::kAnswered;
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (connection.phase == Phase::kAnswered) SetEvents(connection, EPOLLIN | EPOLLRDHUP);
        return;
      }
      if (connection.phase != Phase::kAnswered) connection.phase = Phase::kDropped;
      connection.socket.Reset(-1);
      return;
    }
  }

  sockaddr_in address_;
  std::string request_;
  FileDescriptor epoll_;
  std::vector<Connection> connections_;
  size_t connecting_ = 0;
  bool reported_failure_ = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: unfinished_requests --port=P --kind=head|body [--host=127.0.0.1] "
               "[--count=3000] [--size=1047552] [--path=/a/b] [--window=256] "
               "[--setup-seconds=120] [--hold-seconds=5] [--watch-pid=PID]\n");
  return 2;
}

// The request of kind for size, all but its end.
std::optional<std::string> UnfinishedRequest(const std::string& kind, const std::string& path,
                                             const std::string& host, size_t size) {
  if (kind == "head") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Fill: " + std::string(size, 'a');
  }
  if (kind == "body" && size >= 2) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n[" + std::string(size - 2, ' ');
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags{
      {"host", "127.0.0.1"}, {"count", "3000"},        {"size", "1047552"},   {"path", "/a/b"},
      {"window", "256"},     {"setup-seconds", "120"}, {"hold-seconds", "5"}, {"watch-pid", "0"}};
  if (!bench::ParseFlags(argc, argv, 1, flags)) return Usage();
  uint16_t port = 0;
  size_t count = 0, size = 0, window = 0;
  unsigned setup_seconds = 0, hold_seconds = 0;
  int watch_pid = 0;
  if (!bench::ParseNumber(flags["port"], port) || port == 0 ||
      !bench::ParseNumber(flags["count"], count) || !bench::ParseNumber(flags["size"], size) ||
      !bench::ParseNumber(flags["window"], window) || window == 0 ||
      !bench::ParseNumber(flags["setup-seconds"], setup_seconds) ||
      !bench::ParseNumber(flags["hold-seconds"], hold_seconds) ||
      !bench::ParseNumber(flags["watch-pid"], watch_pid)) {
    return Usage();
  }
  std::optional<std::string> request =
      UnfinishedRequest(flags["kind"], flags["path"], flags["host"], size);
  if (!request) return Usage();
  base::Result<sockaddr_in> address = bench::LoopbackAddress(flags["host"], port);
  if (!address.ok()) {
    std::fprintf(stderr, "unfinished_requests: %s\n", address.error.message().c_str());
    return 2;
  }
  bench::RaiseFileLimit(count);

  Load load(address.value, std::move(*request));
  if (base::Error error = load.Init(); !error.ok()) {
    std::fprintf(stderr, "unfinished_requests: %s\n", error.message().c_str());
    return 1;
  }
  std::optional<bench::Watch> watch;
  if (watch_pid > 0) watch.emplace(watch_pid);
  if (watch) watch->Start();
  const Clock::time_point started = Clock::now();
  load.Open(count, window, started + std::chrono::seconds(setup_seconds),
            watch ? &*watch : nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  load.Hold(Clock::now() + std::chrono::seconds(hold_seconds), watch ? &*watch : nullptr);
  std::printf("%s seconds=%.3f%s\n", load.Report().c_str(), seconds,
              watch ? watch->Report().c_str() : "");
  load.CloseAll();
  return load.AllOpened() ? 0 : 1;
}
