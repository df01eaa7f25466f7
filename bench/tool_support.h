// What the benchmark's helper programs share: an owned file descriptor, reading --NAME=VALUE
// flags, numbers and files of lines, a loopback address, raising the open-file limit, the
// steps of many non-blocking client connections on one epoll set, and watching another
// process's memory.
//
// Everything here is header-only. The functions keep no state and are safe to call from any
// thread, and only WaitEvents blocks (for at most a second); a Watch belongs to one thread.
// Failures come back as values (false, or an Error carrying a message for the user).
#ifndef FRIENDLINK_BENCH_TOOL_SUPPORT_H_
#define FRIENDLINK_BENCH_TOOL_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bench {

// Owns one file descriptor and closes it when replaced or destroyed.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~FileDescriptor() { Reset(-1); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// what, a colon and the text of the current errno.
inline std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Parses all of text as a number of type T; returns false on anything else.
template <typename T>
bool ParseNumber(std::string_view text, T& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Reads the --NAME=VALUE arguments from argv[first] on into flags, over any value flags already
// holds; returns false on an argument of any other form.
inline bool ParseFlags(int argc, char** argv, int first,
                       std::map<std::string, std::string>& flags) {
  for (int i = first; i < argc; ++i) {
    std::string_view argument = argv[i];
    size_t equals = argument.find('=');
    if (!argument.starts_with("--") || equals == std::string_view::npos) return false;
    flags[std::string(argument.substr(2, equals - 2))] = std::string(argument.substr(equals + 1));
  }
  return true;
}

// The IPv4 address host:port; fails unless host is a loopback address (127.0.0.0/8).
inline base::Result<sockaddr_in> LoopbackAddress(const std::string& host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    return {address, base::Error::Failure("--host must be an IPv4 loopback address")};
  }
  return {address, base::Error()};
}

// Raises the soft limit of open files to count plus a few of the program's own, as far as the
// hard limit allows.
inline void RaiseFileLimit(size_t count) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < count + 16 && limit.rlim_max > limit.rlim_cur) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, count + 16);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The non-empty lines of the file at path; fails when it cannot be read or holds none. what
// names a line in the message, as in "holds no IDs".
inline base::Result<std::vector<std::string>> ReadLines(const std::string& path,
                                                        std::string_view what) {
  std::ifstream file(path);
  if (!file) return {{}, base::Error::Failure("cannot read " + path)};
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return {{}, base::Error::Failure(path + " holds no " + std::string(what))};
  return {std::move(lines), base::Error()};
}

// Starts connecting a new non-blocking socket with TCP_NODELAY to address and adds it to the
// epoll set, watched for the end of the connect and for reading, with key as its event data. On
// failure nothing stays open and the error names the step.
inline base::Result<FileDescriptor> StartConnect(int epoll, const sockaddr_in& address,
                                                 uint64_t key) {
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return {FileDescriptor(), base::Error::Failure(ErrnoText("socket"))};
  int one = 1;
  setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int status = connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (status != 0 && errno != EINPROGRESS) {
    return {FileDescriptor(), base::Error::Failure(ErrnoText("connect"))};
  }
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
  event.data.u64 = key;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, socket.get(), &event) != 0) {
    return {FileDescriptor(), base::Error::Failure(ErrnoText("epoll_ctl"))};
  }
  return {std::move(socket), base::Error()};
}

// Whether events, reported for a socket StartConnect began, end its connect.
inline bool ConnectEnded(uint32_t events) { return events & (EPOLLOUT | EPOLLERR | EPOLLHUP); }

// Once the connect of fd has ended: its outcome, and on success fd watched for reading only.
inline base::Error FinishConnect(int epoll, int fd, uint64_t key) {
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    errno = error;
    return base::Error::Failure(ErrnoText("connect"));
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = key;
  epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
  return base::Error();
}

// Waits on the epoll set until events come or until passes, at most a second, and calls
// handle(key, events) for each that came.
template <typename Handle>
void WaitEvents(int epoll, std::chrono::steady_clock::time_point until, Handle handle) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  int timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
  epoll_event events[512];
  int ready = epoll_wait(epoll, events, 512, timeout_ms);
  for (int i = 0; i < ready; ++i) handle(events[i].data.u64, events[i].events);
}

// The memory and threads of one process, from /proc/PID.
class Watch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSampleInterval = std::chrono::milliseconds(20);

  explicit Watch(int pid) : pid_(pid) {}

  // Reads VmRSS, then resets VmHWM to it.
  void Start() {
    rss_before_ = Field("VmRSS");
    std::ofstream clear("/proc/" + std::to_string(pid_) + "/clear_refs");
    clear << "5";
  }
  // Takes a sample unless the last one is less than kSampleInterval old.
  void Sample() {
    Clock::time_point now = Clock::now();
    if (now < next_sample_) return;
    next_sample_ = now + kSampleInterval;
    rss_peak_ = std::max(rss_peak_, Field("VmRSS"));
    threads_peak_ = std::max(threads_peak_, Field("Threads"));
  }
  std::string Report() {
    long hwm = Field("VmHWM");
    return " rss_before_kib=" + std::to_string(rss_before_) + " hwm_kib=" + std::to_string(hwm) +
           " rss_peak_kib=" + std::to_string(std::max(rss_peak_, hwm)) +
           " threads_peak=" + std::to_string(threads_peak_);
  }

 private:
  // The number after "name:" in the process's status; 0 when it cannot be read.
  long Field(std::string_view name) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
        return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
      }
    }
    return 0;
  }

  int pid_;
  long rss_before_ = 0;
  long rss_peak_ = 0;
  long threads_peak_ = 0;
  Clock::time_point next_sample_{};
};

}  // namespace bench

#endif  // FRIENDLINK_BENCH_TOOL_SUPPORT_H_
