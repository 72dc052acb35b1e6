// Errors are values: every fallible call returns a Result<T> (or a Status),
// never throws across a package boundary. An Error carries a typed payload
// that callers can inspect with As<T>() for detail, and a kind (ErrorKind) that
// retry decisions and "absent" checks branch on without knowing payload types.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavrel::platform {

// What went wrong, in the few classes that callers branch on (whether to try
// again, whether a thing is absent). The payload keeps the detail.
enum class ErrorKind {
  kUnknown,           // nothing more is known
  kInvalidArgument,   // the request cannot be made as asked (no retry helps)
  kNotFound,          // the service has no such thing (HTTP 404)
  kPermissionDenied,  // the service refused the caller (HTTP 403)
  kRejected,          // the service refused the request otherwise (other non-2xx below 500)
  kUnavailable,       // the service could not be reached or failed (transport, HTTP 5xx)
  kDeadlineExceeded,  // a deadline passed before the answer
  kCancelled,         // the caller gave up
  kRateLimited,       // the service asks the caller to slow down
  kInvalidReply,      // a reply arrived but could not be read or decoded
  kDataMismatch,      // the data the service holds differs from what was sent
};

// The kind's name, for messages and test output.
std::string_view ErrorKindName(ErrorKind kind);

// Ends the process at once with a message naming the misuse of a Result or
// Status (reading a value that is not there); `detail` is the error's text
// when there is one. Never returns.
[[noreturn]] void ResultMisuse(std::string_view what, std::string_view detail);

// Base of every typed error payload. Thread-compatible: payloads are immutable
// once wrapped in an Error.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  // The text a user sees.
  virtual std::string Message() const = 0;
  // A longer form (cause chain, details) for the log; nullopt when there is none.
  virtual std::optional<std::string> Verbose() const { return std::nullopt; }
  // The kind of failure this payload stands for.
  virtual ErrorKind Kind() const { return ErrorKind::kUnknown; }
};

// A plain error: only a message.
class PlainError final : public ErrorPayload {
 public:
  explicit PlainError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// A non-empty error value. Cheap to copy (shared immutable payload).
class Error {
 public:
  explicit Error(std::string message)
      : payload_(std::make_shared<PlainError>(std::move(message))) {}
  Error(ErrorKind kind, std::string message)
      : payload_(std::make_shared<PlainError>(std::move(message))), kind_(kind) {}
  explicit Error(std::shared_ptr<const ErrorPayload> payload) : payload_(std::move(payload)) {}

  template <class T, class... Args>
  static Error Make(Args&&... args) {
    static_assert(std::is_base_of_v<ErrorPayload, T>);
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  std::string Message() const { return payload_->Message(); }
  std::optional<std::string> Verbose() const { return payload_->Verbose(); }

  // The kind given with WithKind, else the payload's own.
  ErrorKind kind() const { return kind_ ? *kind_ : payload_->Kind(); }
  // The same error (message, payload) of another kind.
  Error WithKind(ErrorKind kind) const {
    Error out = *this;
    out.kind_ = kind;
    return out;
  }

  // The typed payload, or nullptr when the error is of another kind.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(payload_.get());
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }

  const std::shared_ptr<const ErrorPayload>& payload() const { return payload_; }

 private:
  std::shared_ptr<const ErrorPayload> payload_;
  std::optional<ErrorKind> kind_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    CheckValue();
    return std::get<0>(v_);
  }
  const T& value() const& {
    CheckValue();
    return std::get<0>(v_);
  }
  T&& value() && {
    CheckValue();
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    if (v_.index() != 1) ResultMisuse("Result::error() called on a value", "");
    return std::get<1>(v_);
  }

 private:
  void CheckValue() const {
    if (v_.index() != 0) {
      ResultMisuse("Result::value() called on an error", std::get<1>(v_).Message());
    }
  }

  std::variant<T, Error> v_;
};

// Success or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (!error_) ResultMisuse("Status::error() called on success", "");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

namespace result_internal {
inline Status AsStatus(const Status& s) { return s; }
template <class T>
Status AsStatus(const Result<T>& r) {
  return r.ok() ? Status() : Status(r.error());
}
}  // namespace result_internal

}  // namespace kavrel::platform

#define KAVREL_RESULT_CONCAT_INNER(a, b) a##b
#define KAVREL_RESULT_CONCAT(a, b) KAVREL_RESULT_CONCAT_INNER(a, b)

// Returns the error of a failed Status or Result<T> from the enclosing
// function (whose return type is Status or some Result<U>).
#define KAVREL_RETURN_IF_ERROR(expr)                                                  \
  do {                                                                                \
    ::kavrel::platform::Status kavrel_status_ = ::kavrel::platform::result_internal:: \
        AsStatus(expr);                                                               \
    if (!kavrel_status_.ok()) return kavrel_status_.error();                          \
  } while (0)

// Evaluates a Result<T>; on error returns the error from the enclosing
// function, otherwise moves the value into `lhs` (a declaration or an lvalue):
//   KAVREL_ASSIGN_OR_RETURN(auto body, ReadBody(...));
#define KAVREL_ASSIGN_OR_RETURN(lhs, expr) \
  KAVREL_ASSIGN_OR_RETURN_IMPL(KAVREL_RESULT_CONCAT(kavrel_result_, __LINE__), lhs, expr)
#define KAVREL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.error();                 \
  lhs = std::move(tmp).value()
