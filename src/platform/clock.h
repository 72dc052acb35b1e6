// Time sources behind interfaces, so code that stamps requests or waits
// between attempts can be driven by tests without real waiting.
#pragma once

#include <chrono>
#include <memory>

namespace kavrel::platform {

// Wall-clock time. Implementations must be thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// Blocking pause. Implementations must be thread-safe.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
};

// The process's real clock and sleeper; shared, never null.
std::shared_ptr<Clock> SystemClock();
std::shared_ptr<Sleeper> RealSleeper();

}  // namespace kavrel::platform
