/*
 * Builds a retry policy through chained setters and runs an operation under it. After a failure
 * the loop checks the attempt budget, then the predicate, then the pause. The outcome keeps the
 * latest attempt's error apart from the one that cut a pause short.
 */
#include "platform/retry.h"

#include <algorithm>
#include <utility>

namespace kavrel::platform {

// Zero or a negative count becomes 1, so RunWithRetries makes at least one attempt.
RetryPolicy::RetryPolicy(int max_attempts) : max_attempts_(std::max(1, max_attempts)) {}

RetryPolicy& RetryPolicy::WithPause(std::chrono::nanoseconds pause) {
  pause_ = [pause](int) { return pause; };
  return *this;
}

RetryPolicy& RetryPolicy::WithPauseSchedule(PauseSchedule schedule) {
  pause_ = std::move(schedule);
  return *this;
}

RetryPolicy& RetryPolicy::RetryIf(Predicate predicate) {
  retry_if_ = std::move(predicate);
  return *this;
}

RetryPolicy& RetryPolicy::PauseAfterLastAttempt() {
  pause_after_last_ = true;
  return *this;
}

RetryPolicy& RetryPolicy::ObservePauses(PauseObserver observer) {
  observer_ = std::move(observer);
  return *this;
}

std::optional<std::chrono::nanoseconds> RetryPolicy::PauseAfter(int attempt) const {
  if (!pause_) return std::nullopt;
  return pause_(attempt);
}

RetryOutcome RunWithRetries(const Context& context, Sleeper& sleeper, const RetryPolicy& policy,
                            const std::function<Status(int attempt)>& attempt) {
  RetryOutcome outcome;
  for (int i = 0; i < policy.max_attempts(); ++i) {
    Status status = attempt(i);
    outcome.attempts = i + 1;
    if (status.ok()) {
      // Drops an earlier attempt's error, since ok() tests only that none is held.
      outcome.error.reset();
      return outcome;
    }
    outcome.error = status.error();
    const bool last = i + 1 == policy.max_attempts();
    if (last && !policy.pauses_after_last_attempt()) return outcome;
    if (!policy.ShouldRetry(status.error())) return outcome;
    // Without a schedule the next attempt follows at once, with no call to the observer or the
    // sleeper.
    if (auto pause = policy.PauseAfter(i)) {
      policy.NotePause(i, status.error(), *pause);
      if (Status slept = sleeper.Sleep(context, *pause); !slept.ok()) {
        outcome.pause_error = slept.error();
        return outcome;
      }
    }
  }
  // Reached only when the policy pauses after the last attempt; that attempt's error is still set.
  return outcome;
}

}  // namespace kavrel::platform
