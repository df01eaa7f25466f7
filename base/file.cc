#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/ascii.h"

namespace base {

namespace {

// The system's text for errno, its first letter in lower case, as it follows the path.
std::string ErrnoText(int number) {
  std::string text = std::generic_category().message(number);
  if (!text.empty()) text[0] = LowerASCII(text[0]);
  return text;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  Result<std::string> result;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    result.error = Error::Failure("open " + path + ": " + ErrnoText(errno));
    return result;
  }
  char buffer[16384];
  while (true) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) return result;
    if (count < 0) {
      if (errno == EINTR) continue;
      result.error = Error::Failure("read " + path + ": " + ErrnoText(errno));
      return result;
    }
    if (static_cast<size_t>(count) > limit - result.value.size()) {
      result.error =
          Error::Failure("read " + path + ": longer than " + std::to_string(limit) + " bytes");
      return result;
    }
    result.value.append(buffer, static_cast<size_t>(count));
  }
}

}  // namespace base
