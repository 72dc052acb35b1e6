// Cancellation and deadlines for remote calls. A Context is a cheap handle
// that can be copied into a request; cancelling through the function returned
// with it (or reaching the deadline) is seen by every copy and by the transport while an
// exchange is in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/result.h"

namespace kavrel::platform {

// Why a context is done: cancelled, or past its deadline.
class ContextError final : public ErrorPayload {
 public:
  explicit ContextError(bool deadline_exceeded) : deadline_exceeded_(deadline_exceeded) {}
  std::string Message() const override {
    return deadline_exceeded_ ? "context deadline exceeded" : "context canceled";
  }
  bool DeadlineExceeded() const { return deadline_exceeded_; }
  ErrorKind Kind() const override {
    return deadline_exceeded_ ? ErrorKind::kDeadlineExceeded : ErrorKind::kCancelled;
  }

 private:
  bool deadline_exceeded_;
};

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Never cancelled, no deadline.
  static Context Background() { return Context(); }
  // A child that is cancelled by the returned function or when the parent is.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that additionally expires at the given instant.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                TimePoint deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               std::chrono::nanoseconds timeout) {
    return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
  }

  // True once cancelled (by this context or an ancestor) or past a deadline.
  bool Done() const;
  bool Cancelled() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;
  // Ok while the context is live; otherwise a ContextError saying why.
  Status Err() const;
  // Blocks until the context is done or `until` has passed, whichever comes
  // first; wakes at once when it (or an ancestor) is cancelled from another
  // thread. Returns Err() at that moment.
  Status WaitUntil(TimePoint until) const;

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::atomic<bool> cancelled{false};
    std::optional<TimePoint> deadline;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context() = default;

  std::shared_ptr<State> state_;
};

}  // namespace kavrel::platform
