// burst: sends many requests to an HTTP server on loopback at the same moment, one per
// connection, and times the whole burst.
//
//   burst --port=P --paths=FILE [--host=127.0.0.1] [--host-header=HOST] [--status=200]
//         [--cookie=NAME] [--body=TEXT] [--window=256] [--connect-seconds=60] [--seconds=60]
//         [--watch-pid=PID]
//
// FILE holds one request path a line; every path gets a connection of its own. First all the
// connections are opened, at most WINDOW of them connecting at a time so that the server's listen
// queue never overflows; this is not timed. Then one GET for its path is written on every
// connection, all in one go, and the answers are read (Content-Length, chunked, or up to the
// close). The burst's time runs from the first request written to the last answer read whole.
//
// An answer counts when it has status STATUS, a Set-Cookie header for the cookie NAME if --cookie
// is given, and a body holding TEXT if --body is given. Anything else is a failure, and so is a
// connection that could not be opened, was closed before its answer was whole, or still had no
// whole answer SECONDS after the first request was written: the program stops waiting then.
//
// With --watch-pid, the peak resident memory of process PID is reset just before the first
// request (5 written to /proc/PID/clear_refs), its VmRSS and thread count are sampled every 20 ms
// during the burst, and its VmHWM is read when the burst ends.
//
// Output, KEY=VALUE pairs for the bench script:
//   connected=N seconds=S
//   requests=N answered=N failed=N seconds=S first_s=S median_s=S
//     [rss_before_kib=K hwm_kib=K rss_peak_kib=K threads_peak=N]
// then one line "failure count=N reason=TEXT" for each kind of failure. rss_peak_kib is the
// larger of VmHWM and the highest sample. Exit status 0 iff every request was answered as it
// should be. Only loopback addresses are accepted as HOST.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bench/tool_support.h"

namespace {

using bench::ErrnoText;
using bench::FileDescriptor;
using bench::Watch;
using Clock = std::chrono::steady_clock;

constexpr auto kSampleInterval = bench::Watch::kSampleInterval;

// One whole HTTP answer.
struct HttpAnswer {
  int status = 0;
  // The head after the status line, in lower case.
  std::string head;
  std::string body;
};

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// The answer in received once it is whole; nullopt while more is to come. closed tells that the
// server has closed the connection, which ends a body of neither length nor chunks. An answer
// whose status line cannot be read gets status 0.
std::optional<HttpAnswer> ParseAnswer(const std::string& received, bool closed) {
  size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpAnswer answer;
  size_t line_end = received.find("\r\n");
  std::string_view status_line(received.data(), line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 ||
      !bench::ParseNumber(status_line.substr(9, 3), answer.status)) {
    return HttpAnswer{};
  }
  answer.head = Lowered(std::string_view(received).substr(line_end, head_end + 2 - line_end));
  std::string_view rest = std::string_view(received).substr(head_end + 4);
  if (size_t at = answer.head.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t length = std::strtoul(answer.head.c_str() + at + 17, nullptr, 10);
    if (rest.size() < length) return std::nullopt;
    answer.body = rest.substr(0, length);
    return answer;
  }
  if (answer.head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t size_end = rest.find("\r\n");
      if (size_end == std::string_view::npos) return std::nullopt;
      size_t size = std::strtoul(std::string(rest.substr(0, size_end)).c_str(), nullptr, 16);
      if (size == 0) return answer;
      if (rest.size() < size_end + 2 + size + 2) return std::nullopt;
      answer.body.append(rest.substr(size_end + 2, size));
      rest.remove_prefix(size_end + 2 + size + 2);
    }
  }
  if (!closed) return std::nullopt;
  answer.body = rest;
  return answer;
}

// What every answer must be.
struct Expectation {
  int status = 200;
  std::optional<std::string> cookie;
  std::optional<std::string> body_text;

  // Why answer is not as it should be; empty when it is.
  std::string Fault(const HttpAnswer& answer) const {
    if (answer.status != status) return "status " + std::to_string(answer.status);
    if (cookie &&
        answer.head.find("\r\nset-cookie: " + Lowered(*cookie) + "=") == std::string::npos) {
      return "no Set-Cookie for " + *cookie;
    }
    if (body_text && answer.body.find(*body_text) == std::string::npos) {
      return "the body lacks the expected text";
    }
    return "";
  }
};

enum class Phase { kConnecting, kConnected, kAwaitingAnswer, kAnswered, kFailed };

struct Connection {
  FileDescriptor socket;
  Phase phase = Phase::kConnecting;
  std::string request;
  std::string received;
  Clock::time_point answered;
};

class Burst {
 public:
  Burst(sockaddr_in address, std::vector<std::string> requests, Expectation expectation)
      : address_(address), expectation_(std::move(expectation)), connections_(requests.size()) {
    for (size_t i = 0; i < requests.size(); ++i) connections_[i].request = std::move(requests[i]);
  }

  base::Error Init() {
    epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
    return epoll_.valid() ? base::Error() : base::Error::Failure(ErrnoText("epoll_create1"));
  }

  // Opens every connection, window at a time, until all are open or the deadline passes; those
  // still connecting then fail. Returns how many are open.
  size_t Connect(size_t window, Clock::time_point deadline) {
    size_t next = 0;
    while (connected_ + failed_ < connections_.size() && Clock::now() < deadline) {
      for (; next < connections_.size() && next - connected_ - failed_ < window; ++next) {
        base::Result<FileDescriptor> started = bench::StartConnect(epoll_.get(), address_, next);
        if (started.ok()) {
          connections_[next].socket = std::move(started.value);
        } else {
          Fail(connections_[next], started.error.message());
        }
      }
      Wait(deadline);
    }
    for (Connection& connection : connections_) {
      if (connection.phase == Phase::kConnecting) {
        Fail(connection, "connect: not connected in time");
      }
    }
    return connected_;
  }

  // Writes every open connection's request, then reads answers until all are in or the
  // deadline passes, sampling watch meanwhile. Returns the moment the first request was written.
  Clock::time_point Fire(Clock::time_point deadline, Watch* watch) {
    Clock::time_point first_sent = Clock::now();
    for (Connection& connection : connections_) {
      if (connection.phase != Phase::kConnected) continue;
      ssize_t sent = send(connection.socket.get(), connection.request.data(),
                          connection.request.size(), MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(connection.request.size())) {
        Fail(connection, sent < 0 ? ErrnoText("send") : "send: request cut short");
        continue;
      }
      connection.phase = Phase::kAwaitingAnswer;
    }
    while (answered_ + failed_ < connections_.size() && Clock::now() < deadline) {
      if (watch) watch->Sample();
      Wait(std::min(deadline, Clock::now() + kSampleInterval));
    }
    for (Connection& connection : connections_) {
      if (connection.phase == Phase::kAwaitingAnswer) {
        Fail(connection, "no whole answer in time");
      }
    }
    return first_sent;
  }

  // The times from first_sent at which the answers that counted were read whole, in order.
  std::vector<double> AnswerTimes(Clock::time_point first_sent) const {
    std::vector<double> times;
    for (const Connection& connection : connections_) {
      if (connection.phase != Phase::kAnswered) continue;
      times.push_back(std::chrono::duration<double>(connection.answered - first_sent).count());
    }
    std::sort(times.begin(), times.end());
    return times;
  }

  size_t failed() const { return failed_; }
  const std::map<std::string, size_t>& failures() const { return failures_; }

 private:
  void Fail(Connection& connection, const std::string& reason) {
    connection.phase = Phase::kFailed;
    connection.socket.Reset(-1);
    ++failures_[reason];
    ++failed_;
  }

  void Wait(Clock::time_point until) {
    bench::WaitEvents(epoll_.get(), until,
                      [this](uint64_t key, uint32_t events) { Handle(connections_[key], events); });
  }

  void Handle(Connection& connection, uint32_t events) {
    if (connection.phase == Phase::kAnswered || connection.phase == Phase::kFailed) return;
    int fd = connection.socket.get();
    if (connection.phase == Phase::kConnecting) {
      if (!bench::ConnectEnded(events)) return;
      const auto key = static_cast<uint64_t>(&connection - connections_.data());
      if (base::Error error = bench::FinishConnect(epoll_.get(), fd, key); !error.ok()) {
        return Fail(connection, error.message());
      }
      connection.phase = Phase::kConnected;
      ++connected_;
      return;
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) return;
    char buffer[16384];
    bool closed = false;
    for (;;) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        connection.received.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      closed = true;
      break;
    }
    if (connection.phase != Phase::kAwaitingAnswer) {
      // The server spoke or hung up before it was asked anything.
      if (closed || !connection.received.empty())
        Fail(connection, "spoke or closed before the request");
      return;
    }
    std::optional<HttpAnswer> answer = ParseAnswer(connection.received, closed);
    if (!answer) {
      if (closed) Fail(connection, "closed before the answer was whole");
      return;
    }
    connection.answered = Clock::now();
    if (std::string fault = expectation_.Fault(*answer); !fault.empty()) {
      return Fail(connection, fault);
    }
    connection.phase = Phase::kAnswered;
    connection.socket.Reset(-1);
    connection.received = std::string();
    ++answered_;
  }

  sockaddr_in address_;
  Expectation expectation_;
  FileDescriptor epoll_;
  std::vector<Connection> connections_;
  size_t connected_ = 0;
  size_t answered_ = 0;
  size_t failed_ = 0;
  std::map<std::string, size_t> failures_;
};

constexpr std::string_view kUsage =
    "usage: burst --port=P --paths=FILE [--host=127.0.0.1] [--host-header=HOST] [--status=200] "
    "[--cookie=NAME] [--body=TEXT] [--window=256] [--connect-seconds=60] [--seconds=60] "
    "[--watch-pid=PID]";

// What the command line asks for.
struct Settings {
  sockaddr_in address{};
  // One request for each path of the file, in its order.
  std::vector<std::string> requests;
  Expectation expectation;
  size_t window = 256;
  unsigned connect_seconds = 60;
  unsigned seconds = 60;
  int watch_pid = 0;
};

// Reads the command line and the paths file; fails with the usage text or the reason the
// settings cannot be followed.
base::Result<Settings> ReadSettings(int argc, char** argv) {
  base::Result<Settings> read;
  Settings& settings = read.value;
  std::map<std::string, std::string> flags{{"host", "127.0.0.1"}, {"status", "200"}};
  uint16_t port = 0;
  auto number = [&flags](const std::string& name, auto& value) {
    return !flags.contains(name) || bench::ParseNumber(flags[name], value);
  };
  if (!bench::ParseFlags(argc, argv, 1, flags) || !bench::ParseNumber(flags["port"], port) ||
      port == 0 || !number("window", settings.window) || settings.window == 0 ||
      !number("connect-seconds", settings.connect_seconds) ||
      !number("seconds", settings.seconds) || !number("watch-pid", settings.watch_pid) ||
      !number("status", settings.expectation.status) || flags["paths"].empty()) {
    read.error = base::Error::Failure(std::string(kUsage));
    return read;
  }
  if (flags.contains("cookie")) settings.expectation.cookie = flags["cookie"];
  if (flags.contains("body")) settings.expectation.body_text = flags["body"];
  base::Result<sockaddr_in> address = bench::LoopbackAddress(flags["host"], port);
  base::Result<std::vector<std::string>> paths = bench::ReadLines(flags["paths"], "paths");
  read.error = !address.ok() ? address.error : paths.error;
  settings.address = address.value;
  const std::string host =
      flags.contains("host-header") ? flags["host-header"] : flags["host"] + ":" + flags["port"];
  for (const std::string& path : paths.value) {
    settings.requests.push_back("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  base::Result<Settings> settings = ReadSettings(argc, argv);
  if (!settings.ok()) {
    std::fprintf(stderr, "burst: %s\n", settings.error.message().c_str());
    return 2;
  }
  const size_t count = settings.value.requests.size();
  bench::RaiseFileLimit(count);
  Burst burst(settings.value.address, std::move(settings.value.requests),
              std::move(settings.value.expectation));
  if (base::Error error = burst.Init(); !error.ok()) {
    std::fprintf(stderr, "burst: %s\n", error.message().c_str());
    return 1;
  }

  Clock::time_point started = Clock::now();
  size_t connected = burst.Connect(settings.value.window,
                                   started + std::chrono::seconds(settings.value.connect_seconds));
  std::printf("connected=%zu seconds=%.3f\n", connected,
              std::chrono::duration<double>(Clock::now() - started).count());
  std::optional<Watch> watch;
  if (settings.value.watch_pid > 0) watch.emplace(settings.value.watch_pid);
  if (watch) watch->Start();
  Clock::time_point first_sent = burst.Fire(
      Clock::now() + std::chrono::seconds(settings.value.seconds), watch ? &*watch : nullptr);

  std::vector<double> times = burst.AnswerTimes(first_sent);
  auto at = [&times](size_t index) { return times.empty() ? 0.0 : times[index]; };
  std::printf("requests=%zu answered=%zu failed=%zu seconds=%.3f first_s=%.3f median_s=%.3f%s\n",
              count, times.size(), burst.failed(), at(times.size() - 1), at(0),
              at(times.size() / 2), watch ? watch->Report().c_str() : "");
  for (const auto& [reason, times_seen] : burst.failures()) {
    std::printf("failure count=%zu reason=%s\n", times_seen, reason.c_str());
  }
  return burst.failed() == 0 ? 0 : 1;
}
