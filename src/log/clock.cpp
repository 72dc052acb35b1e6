#include "log/clock.h"

#include <time.h>

#include <atomic>

namespace kavrel::log {
namespace {

// Minute since the epoch in the high bits, offset + 2^20 in the low 21 bits;
// one word so readers never see a torn pair.
std::atomic<uint64_t> g_offset_cache{0};
constexpr uint64_t kOffsetBits = 21;
constexpr int64_t kOffsetBias = int64_t{1} << 20;

class SystemClockImpl final : public Clock {
 public:
  Timestamp Now() const override { return ToLocal(std::chrono::system_clock::now()); }
};

}  // namespace

int32_t LocalOffsetAt(std::chrono::system_clock::time_point t) {
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const int64_t minute = secs >= 0 ? secs / 60 : (secs - 59) / 60;
  const uint64_t cached = g_offset_cache.load(std::memory_order_relaxed);
  // Minute+1 is stored so that an empty cache (0) never matches.
  if (cached != 0 && static_cast<int64_t>(cached >> kOffsetBits) == minute + 1) {
    return static_cast<int32_t>(static_cast<int64_t>(cached & ((uint64_t{1} << kOffsetBits) - 1)) -
                                kOffsetBias);
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm_local {};
  int32_t offset = 0;
  if (localtime_r(&tt, &tm_local) != nullptr) offset = static_cast<int32_t>(tm_local.tm_gmtoff);
  if (minute + 1 > 0) {
    g_offset_cache.store((static_cast<uint64_t>(minute + 1) << kOffsetBits) |
                             static_cast<uint64_t>(offset + kOffsetBias),
                         std::memory_order_relaxed);
  }
  return offset;
}

Timestamp ToLocal(std::chrono::system_clock::time_point t) {
  Timestamp ts;
  ts.utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  ts.offset_seconds = LocalOffsetAt(t);
  return ts;
}

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<SystemClockImpl>();
  return clock;
}

}  // namespace kavrel::log
