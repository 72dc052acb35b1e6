/*
 * Keeps the latest figures for an upload and for a waited-for task so that another thread can draw
 * them. Events and replies update the numbers under a mutex; Numbers() copies them under the same
 * mutex and adds the elapsed time at that moment, so the clock moves on even when no event
 * arrives.
 */
#include "cmd/progress_meters.h"

#include <algorithm>

namespace kavrel::cmd {

// now_ is declared before try_started_, so it is ready when called here; the parameter itself has
// been moved from.
StagingMeter::StagingMeter(std::int64_t total_bytes, int parts_total, SteadyNow now)
    : now_(std::move(now)), try_started_(now_()) {
  numbers_.total_bytes = total_bytes;
  numbers_.parts_total = parts_total;
}

void StagingMeter::ProgressChangedCallback(const zub::ProgressEvent& event) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (event.event_type) {
    case zub::ProgressEventType::kProgressStartedEvent:
      try_started_ = now_();
      numbers_.sent_bytes = 0;
      numbers_.parts_done = 0;
      // An event without a total keeps the size given to the constructor.
      if (event.total_bytes > 0) numbers_.total_bytes = event.total_bytes;
      break;
    case zub::ProgressEventType::kProgressDataEvent:
      numbers_.sent_bytes = std::min(event.consumed_bytes, numbers_.total_bytes);
      if (numbers_.parts_total > 1) {
        // One event counts as one part: of 3 parts, the third event gives 3, and a fourth would
        // still give 3.
        numbers_.parts_done = std::min(numbers_.parts_done + 1, numbers_.parts_total);
      } else if (numbers_.sent_bytes == numbers_.total_bytes) {
        // A single put's body may never be read past its end, so its last
        // read tells that the one part is sent.
        numbers_.parts_done = numbers_.parts_total;
      }
      break;
    case zub::ProgressEventType::kProgressCompletedEvent:
      numbers_.sent_bytes = std::min(event.consumed_bytes, numbers_.total_bytes);
      numbers_.parts_done = numbers_.parts_total;
      break;
    case zub::ProgressEventType::kProgressFailedEvent:
      // The figures stay as they were until a new try's start event resets them.
      break;
  }
}

progress::StagingNumbers StagingMeter::Numbers() const {
  std::lock_guard<std::mutex> lock(mu_);
  progress::StagingNumbers numbers = numbers_;
  numbers.elapsed = now_() - try_started_;
  return numbers;
}

WaitMeter::WaitMeter(SteadyNow now) : now_(std::move(now)), started_(now_()) {}

void WaitMeter::Update(std::string status_text, std::optional<std::uint64_t> finished_files,
                       std::optional<std::uint64_t> finished_capacity) {
  // All three fields change under one lock, so a reader cannot pair a new status with old counts.
  // An absent count replaces an earlier one.
  std::lock_guard<std::mutex> lock(mu_);
  numbers_.status_text = std::move(status_text);
  numbers_.finished_files = finished_files;
  numbers_.finished_capacity = finished_capacity;
}

progress::WaitNumbers WaitMeter::Numbers() const {
  std::lock_guard<std::mutex> lock(mu_);
  progress::WaitNumbers numbers = numbers_;
  numbers.waited = now_() - started_;
  return numbers;
}

SteadyNow SteadyClockNow() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace kavrel::cmd
