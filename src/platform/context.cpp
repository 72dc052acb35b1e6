/*
 * Keeps cancellation and deadlines in a chain of shared states, each child pointing to its parent.
 * Nothing is pushed down to children: a query walks from the handle's own state up to the root, so
 * an ancestor's cancellation shows at the next check. Waiters sleep on one condition variable, and
 * a cancel function sets its flag under the matching mutex before waking them all.
 */
#include "platform/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kavrel::platform {
namespace {

// Cancellation is rare: one process-wide condition variable wakes every
// waiter, and each checks its own context again.
std::mutex& WakeMutex() {
  static std::mutex mu;
  return mu;
}
std::condition_variable& WakeAll() {
  static std::condition_variable cv;
  return cv;
}

}  // namespace

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  // The cancel function holds the state weakly, so keeping it does not keep the state alive, and
  // calling it after the last handle is gone does nothing.
  std::weak_ptr<State> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) {
              {
                // Under the lock, so a waiter between its check and its wait
                // cannot miss the wake-up.
                std::lock_guard<std::mutex> lock(WakeMutex());
                s->cancelled.store(true);
              }
              WakeAll().notify_all();
            }
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // The deadline is not atomic; it is set here, before any other thread can hold the new context.
  ctx.state_->deadline = deadline;
  return {ctx, cancel};
}

bool Context::Cancelled() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load()) return true;
  }
  return false;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  std::optional<TimePoint> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // A child cannot outlive its parent: with deadlines at 8 s here and 5 s in the parent, the
    // result is 5 s.
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

bool Context::Done() const {
  if (Cancelled()) return true;
  auto deadline = Deadline();
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

Status Context::Err() const {
  // Cancellation is tested first, so it is the reported reason when the deadline has passed too.
  if (Cancelled()) return Error::Make<ContextError>(false);
  auto deadline = Deadline();
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return Error::Make<ContextError>(true);
  }
  return Status::Ok();
}

Status Context::WaitUntil(TimePoint until) const {
  if (auto deadline = Deadline(); deadline && *deadline < until) until = *deadline;
  // Only a cancellable context can be woken early; others just sleep.
  if (state_ == nullptr) {
    std::this_thread::sleep_until(until);
    return Status::Ok();
  }
  std::unique_lock<std::mutex> lock(WakeMutex());
  WakeAll().wait_until(lock, until, [&] {
    return Cancelled() || std::chrono::steady_clock::now() >= until;
  });
  lock.unlock();
  return Err();
}

}  // namespace kavrel::platform
