// Time sources behind interfaces, so code that stamps requests or waits
// between attempts can be driven by tests without real waiting.
#pragma once

#include <chrono>
#include <memory>

#include "platform/context.h"
#include "platform/result.h"

namespace kavrel::platform {

// Wall-clock time. Implementations must be thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// Blocking pause that a context can cut short. Implementations must be
// thread-safe.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Pauses for `duration`, or until `context` is cancelled or its deadline
  // passes, whichever comes first. Returns the context's error when the pause
  // ended early (or the context was already done), Ok otherwise.
  virtual Status Sleep(const Context& context, std::chrono::nanoseconds duration) = 0;
};

// The process's real clock and sleeper; shared, never null.
std::shared_ptr<Clock> SystemClock();
std::shared_ptr<Sleeper> RealSleeper();

}  // namespace kavrel::platform
