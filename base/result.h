// Error and Result: how fallible operations report failure.
//
// An Error is either empty (success) or carries a kind and a message text. The kind tells the
// callers that must answer differently apart: kUnavailable marks a failure to reach an outside
// service (a transport error, a time limit, or an answer other than the one expected), so that
// the caller can say "try again later" rather than "this request was wrong"; kDuplicate a write
// refused because what it adds is there already (a unique key); kConflict a write that lost to a
// concurrent one and may succeed when tried again (a deadlock, or a database cluster's
// certification failure). A Result<T> carries a
// value together with an Error; the value is meaningful even on failure where the operation says so
// (a record filled as far as it could be, for instance). Nothing in this project throws across a
// module boundary: callers test ok() and decide what to log and answer.
//
// Both types are plain values, safe to copy and to use from any thread.
#ifndef FRIENDLINK_BASE_RESULT_H_
#define FRIENDLINK_BASE_RESULT_H_

#include <optional>
#include <string>
#include <utility>

class Error {
 public:
  enum class Kind { kOk, kFailure, kUnavailable, kDuplicate, kConflict };

  // Success.
  Error() = default;
  // A failure carrying message.
  static Error Failure(std::string message) { return Error(Kind::kFailure, std::move(message)); }
  // A failure to reach an outside service, carrying message.
  static Error Unavailable(std::string message) {
    return Error(Kind::kUnavailable, std::move(message));
  }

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
struct Result {
  T value{};
  Error error;

  bool ok() const { return error.ok(); }
};

#endif  // FRIENDLINK_BASE_RESULT_H_
