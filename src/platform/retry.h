// One way to try an operation again: a RetryPolicy says how many attempts an
// operation gets, how long to pause between them (through the injected
// Sleeper, so tests pay no time) and which failures are worth another
// attempt; RunWithRetries runs the attempts under it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/result.h"

namespace kavrel::platform {

class RetryPolicy {
 public:
  // The pause after failed attempt `attempt` (0 for the first attempt).
  using PauseSchedule = std::function<std::chrono::nanoseconds(int attempt)>;
  // Whether a failed attempt's error is worth another attempt.
  using Predicate = std::function<bool(const Error&)>;
  // Told of each pause before it is taken.
  using PauseObserver =
      std::function<void(int attempt, const Error& error, std::chrono::nanoseconds pause)>;

  // At most `max_attempts` attempts (at least one), no pause, every error
  // worth another attempt.
  explicit RetryPolicy(int max_attempts);

  // The same pause after every failed attempt.
  RetryPolicy& WithPause(std::chrono::nanoseconds pause);
  RetryPolicy& WithPauseSchedule(PauseSchedule schedule);
  RetryPolicy& RetryIf(Predicate predicate);
  // Pauses after the last failed attempt too, for callers that pace their
  // attempts whatever comes next. The predicate still decides: an error it
  // does not retry ends the attempts without a pause.
  RetryPolicy& PauseAfterLastAttempt();
  RetryPolicy& ObservePauses(PauseObserver observer);

  int max_attempts() const { return max_attempts_; }
  bool ShouldRetry(const Error& error) const { return !retry_if_ || retry_if_(error); }
  // The pause after failed attempt `attempt`; nullopt when the policy has none.
  std::optional<std::chrono::nanoseconds> PauseAfter(int attempt) const;
  bool pauses_after_last_attempt() const { return pause_after_last_; }
  void NotePause(int attempt, const Error& error, std::chrono::nanoseconds pause) const {
    if (observer_) observer_(attempt, error, pause);
  }

 private:
  int max_attempts_;
  PauseSchedule pause_;
  Predicate retry_if_;
  PauseObserver observer_;
  bool pause_after_last_ = false;
};

// How a run of attempts ended.
struct RetryOutcome {
  int attempts = 0;                  // attempts made
  std::optional<Error> error;        // the last attempt's error; nullopt on success
  std::optional<Error> pause_error;  // why a pause was cut short (the attempts ended there)

  bool ok() const { return !error.has_value(); }
};

// Runs `attempt(i)` (i = 0, 1, …) until it succeeds, the policy's budget is
// spent or the policy's predicate declines the error. Pauses go through
// `sleeper` under `context`: a pause cut short ends the attempts. The
// predicate is asked only when its answer matters (another attempt or a
// pause could follow).
RetryOutcome RunWithRetries(const Context& context, Sleeper& sleeper, const RetryPolicy& policy,
                            const std::function<Status(int attempt)>& attempt);

}  // namespace kavrel::platform
