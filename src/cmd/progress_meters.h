// What the status line shows of staging and of a wait: meters fed from the
// upload's progress events and from the task's status replies, read by the
// line's ticker. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "progress/line_text.h"
#include "zub/progress.h"

namespace kavrel::cmd {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Follows the tries of one upload: each start (a new try) begins the count
// again; a multipart upload reports one data event per part, a single put
// one per read (and maybe its end). Bytes sent never show above the total.
class StagingMeter final : public zub::ProgressListener {
 public:
  StagingMeter(std::int64_t total_bytes, int parts_total, SteadyNow now);

  void ProgressChangedCallback(const zub::ProgressEvent& event) override;
  progress::StagingNumbers Numbers() const;
  std::string Line() const { return progress::StagingLine(Numbers()); }

 private:
  SteadyNow now_;
  mutable std::mutex mu_;
  progress::StagingNumbers numbers_;
  std::chrono::steady_clock::time_point try_started_;
};

// The last known state of a waited-for task and when the wait began.
class WaitMeter {
 public:
  explicit WaitMeter(SteadyNow now);

  void Update(std::string status_text, std::optional<std::uint64_t> finished_files,
              std::optional<std::uint64_t> finished_capacity);
  progress::WaitNumbers Numbers() const;
  std::string Line() const { return progress::WaitLine(Numbers()); }

 private:
  SteadyNow now_;
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex mu_;
  progress::WaitNumbers numbers_;
};

// The steady clock.
SteadyNow SteadyClockNow();

}  // namespace kavrel::cmd
