// The request records of one listener: the most recent ones, within a count
// and a byte budget, plus a running total of every record since the start
// (or the last Clear), which the ring's wrapping does not lower.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace kavrel::emulator::internal {

// Thread-safe.
template <typename Record>
class RecordRing {
 public:
  // Keeps at most `max_records` records and, beyond the newest one, at most
  // `max_bytes` of their estimated size.
  RecordRing(std::size_t max_records, std::size_t max_bytes)
      : max_records_(max_records < 1 ? 1 : max_records), max_bytes_(max_bytes) {}

  // Adds `record` (estimated at `bytes`), dropping the oldest records that
  // no longer fit.
  void Push(Record record, std::size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      records_.emplace_back(std::move(record), bytes);
      bytes_ += bytes;
      while (records_.size() > 1 && (records_.size() > max_records_ || bytes_ > max_bytes_)) {
        bytes_ -= records_.front().second;
        records_.pop_front();
      }
      ++total_;
    }
    grown_.notify_all();
  }

  // The records held, oldest first.
  std::vector<Record> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Record> out;
    out.reserve(records_.size());
    for (const auto& entry : records_) out.push_back(entry.first);
    return out;
  }

  // Records pushed since the start or the last Clear, held or not.
  std::uint64_t total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }

  // Waits until total() reaches `count`; false when `timeout` passed first.
  bool WaitForTotal(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return grown_.wait_for(lock, timeout, [&] { return total_ >= count; });
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
    bytes_ = 0;
    total_ = 0;
  }

 private:
  const std::size_t max_records_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  mutable std::condition_variable grown_;
  std::deque<std::pair<Record, std::size_t>> records_;  // guarded by mu_
  std::size_t bytes_ = 0;                               // guarded by mu_
  std::uint64_t total_ = 0;                             // guarded by mu_
};

}  // namespace kavrel::emulator::internal
