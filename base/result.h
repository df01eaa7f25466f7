// Error and Result: how fallible operations report failure.
//
// An Error is either empty (success) or carries a kind and a message text. The kind tells the
// callers that must answer differently apart: kNotFound marks a read that found nothing to read
// (no row, say), so that the caller can treat "nothing there" as an answer rather than a fault;
// kUnavailable a failure to reach an outside service (a transport error, a time limit, or an
// answer other than the one expected), so that the caller can say "try again later" rather than
// "this request was wrong"; kTooLarge an input refused for its size alone, beyond a limit the
// operation sets; kDuplicate a write refused because what it adds is there already (a unique
// key); kConflict a write that lost to a concurrent one and may succeed when tried again (a
// deadlock, or a database cluster's certification failure); kFailure anything else. Callers
// classify a failure by its kind, never by its message, which is for people to read.
//
// A Result<T> carries a value together with an Error, built as Result<T>{value, error}; the value
// is meaningful even on failure where the operation says so (a record filled as far as it could
// be, for instance). Both types are [[nodiscard]]: a caller that drops one on purpose says so with
// an explicit (void) and the reason beside it. Nothing in this project throws across a module
// boundary: callers test ok() and decide what to log and answer.
//
// Both types are plain values, safe to copy and to use from any thread.
#ifndef FRIENDLINK_BASE_RESULT_H_
#define FRIENDLINK_BASE_RESULT_H_

#include <optional>
#include <string>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  enum class Kind { kOk, kFailure, kNotFound, kUnavailable, kTooLarge, kDuplicate, kConflict };

  // Success.
  Error() = default;
  // A failure carrying message.
  static Error Failure(std::string message) { return Error(Kind::kFailure, std::move(message)); }
  // A read that found nothing to read, carrying message.
  static Error NotFound(std::string message) { return Error(Kind::kNotFound, std::move(message)); }
  // A failure to reach an outside service, carrying message.
  static Error Unavailable(std::string message) {
    return Error(Kind::kUnavailable, std::move(message));
  }
  // An input refused for its size alone, carrying message.
  static Error TooLarge(std::string message) { return Error(Kind::kTooLarge, std::move(message)); }
  // A write refused because what it adds exists already, carrying message.
  static Error Duplicate(std::string message) {
    return Error(Kind::kDuplicate, std::move(message));
  }
  // A write that lost to a concurrent one and may succeed when tried again, carrying message.
  static Error Conflict(std::string message) { return Error(Kind::kConflict, std::move(message)); }

  // Returns true iff this is success.
  bool ok() const { return !message_.has_value(); }
  // kOk on success, otherwise the kind the failure was made with.
  Kind kind() const { return kind_; }
  // The failure's message; empty text on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_ = Kind::kOk;
  std::optional<std::string> message_;
};

template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  bool ok() const { return error.ok(); }
};

}  // namespace base

#endif  // FRIENDLINK_BASE_RESULT_H_
