/*
 * Supplies the real clock and sleeper, each created on first use and shared by all later callers;
 * the pause itself is left to Context, which can end it early.
 */
#include "platform/clock.h"


namespace kavrel::platform {
namespace {

class SystemClockImpl final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

class RealSleeperImpl final : public Sleeper {
 public:
  Status Sleep(const Context& context, std::chrono::nanoseconds duration) override {
    // Checked before the duration, so a finished context reports its error even for a zero or
    // negative pause.
    if (auto err = context.Err(); !err.ok()) return err;
    if (duration.count() <= 0) return Status::Ok();
    return context.WaitUntil(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<SystemClockImpl>();
  return clock;
}

std::shared_ptr<Sleeper> RealSleeper() {
  static const auto sleeper = std::make_shared<RealSleeperImpl>();
  return sleeper;
}

}  // namespace kavrel::platform
