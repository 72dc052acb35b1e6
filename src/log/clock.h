// Wall-clock instants with their zone offset, and the clock that stamps
// records. Tests inject a fixed clock and zone instead of depending on the
// machine's time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kavrel::log {

// An instant and the UTC offset of the zone it is shown in.
struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};
  int32_t offset_seconds = 0;

  // The local wall-clock reading as if it were UTC (for formatting and for
  // comparing backup names, which carry local times).
  std::chrono::sys_time<std::chrono::nanoseconds> local() const {
    return utc + std::chrono::seconds(offset_seconds);
  }
};

// The offset of the machine's local zone at that instant. Cached per minute:
// zone changes happen on minute boundaries, and asking the C library on every
// record would cost more than formatting the whole line.
int32_t LocalOffsetAt(std::chrono::system_clock::time_point t);
Timestamp ToLocal(std::chrono::system_clock::time_point t);

// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp Now() const = 0;
};

// The system clock in the machine's local zone.
std::shared_ptr<const Clock> SystemClock();

}  // namespace kavrel::log
