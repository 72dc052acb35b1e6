// A sleeper for in-process tests: records every pause instead of waiting, so
// retry and polling schedules cost no time and can be compared exactly.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"

namespace kavrel::testing_support {

class RecordingSleeper final : public platform::Sleeper {
 public:
  // Like the real sleeper, a context that is already done ends the pause
  // with its error (the pause is still recorded).
  platform::Status Sleep(const platform::Context& context,
                         std::chrono::nanoseconds duration) override {
    std::lock_guard<std::mutex> lock(mu_);
    waits.push_back(duration);
    return context.Err();
  }

  // Pauses in the order asked for. Read once the code under test has returned.
  std::vector<std::chrono::nanoseconds> waits;

 private:
  std::mutex mu_;
};

}  // namespace kavrel::testing_support
