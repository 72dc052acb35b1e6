#include "platform/clock.h"

#include <thread>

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
  void Sleep(std::chrono::nanoseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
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
