// StderrPipe: standard error redirected into a pipe for as long as it lives, so that a test can
// read what the process logs.
#ifndef FRIENDLINK_TESTS_UNIT_STDERR_PIPE_H_
#define FRIENDLINK_TESTS_UNIT_STDERR_PIPE_H_

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

class StderrPipe {
 public:
  // The longest ReadUntil waits for more.
  static constexpr int kWaitSeconds = 20;

  StderrPipe() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    read_end_ = ends[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(read_end_);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Reads what was logged until it ends with ending; gives up after kWaitSeconds without more.
  std::string ReadUntil(std::string_view ending) { return Read(ending, kWaitSeconds * 1000); }

  // Reads what arrives until nothing has come for a second.
  std::string ReadAll() { return Read({}, 1000); }

  // Fills the pipe until a write would block.
  void Fill() {
    int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '#');
    while (::write(STDERR_FILENO, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(STDERR_FILENO, F_SETFL, flags);
  }

 private:
  // Reads until the text ends with ending (when one is given) or nothing came for wait_ms.
  std::string Read(std::string_view ending, int wait_ms) {
    std::string text;
    while (ending.empty() || !text.ends_with(ending)) {
      pollfd readable{read_end_, POLLIN, 0};
      if (::poll(&readable, 1, wait_ms) != 1) break;
      char chunk[65536];
      ssize_t size = ::read(read_end_, chunk, sizeof chunk);
      if (size <= 0) break;
      text.append(chunk, static_cast<size_t>(size));
    }
    return text;
  }

  int read_end_;
  int saved_;
};

#endif  // FRIENDLINK_TESTS_UNIT_STDERR_PIPE_H_
