// Errors as values. An Error carries the text shown to the user and, optionally, the error it
// wraps. Wrapping builds messages of the form "failed to read a/b.lyr: No such file or directory"
// while keeping the cause available: Is() looks through the whole chain, so a caller can still
// test for "corrupt lyrics file" or for a system error number after any number of layers.
#ifndef MARLIN_BASE_ERROR_H_
#define MARLIN_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace marlin {

class [[nodiscard]] Error {
 public:
  // A new error with this exact text and no cause.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A system error: the text is strerror(errno_value), and Is()/sys_errno() see the number.
  static Error FromErrno(int errno_value);

  // "<context>: <cause text>", keeping `cause` as the wrapped error (the "%w" of a message).
  static Error Wrap(std::string_view context, Error cause);

  // "<cause text>: <detail text>" with `cause` wrapped and `detail` kept as text only
  // (the "%w: %v" of a message).
  static Error WrapWithDetail(Error cause, const Error& detail);

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The system error number of this error or of the first wrapped system error; 0 if none.
  int sys_errno() const;

  // True when this error or any error it wraps has the same text and system error number as
  // `target` (so a sentinel such as kErrCorruptLyrics can be tested for after wrapping).
  bool Is(const Error& target) const;

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "<what>: <the system's text for errno_value>", the system error wrapped.
Error SystemError(std::string_view what, int errno_value);

// "<op> <path>: <the system's text for errno_value>": a system call on `path` failed.
Error PathError(std::string_view op, std::string_view path, int errno_value);

// The error an operation returns when it ends early because a stop was requested.
extern const Error kErrPackingStopped;

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or an Error: the result of an operation without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

inline Status OkStatus() { return Status(); }

}  // namespace marlin

#endif  // MARLIN_BASE_ERROR_H_
