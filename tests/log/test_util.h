// Fakes shared by the logging tests: a fixed clock and zone, and sinks that
// record or fail.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "log/clock.h"
#include "log/core.h"

namespace kavrel::log::testing {

// 2023-03-01 10:20:30.456 in a zone eight hours ahead of UTC.
inline Timestamp ExampleTime() {
  using namespace std::chrono;
  Timestamp t;
  t.utc = sys_days{year{2023} / 3 / 1} + hours{2} + minutes{20} + seconds{30} + milliseconds{456};
  t.offset_seconds = 8 * 3600;
  return t;
}

// A clock that tests move by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp t = ExampleTime())
      : ns_(t.utc.time_since_epoch().count()), offset_(t.offset_seconds) {}
  Timestamp Now() const override {
    Timestamp t;
    t.utc = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns_.load()));
    t.offset_seconds = offset_;
    return t;
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_;
  int32_t offset_;
};

// Keeps every write; thread-safe.
class MemorySink final : public WriteSyncer {
 public:
  platform::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    return {};
  }
  platform::Status Sync() override {
    std::lock_guard lock(mu_);
    ++syncs_;
    return {};
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  int syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  int syncs_ = 0;
};

class FailingSink final : public WriteSyncer {
 public:
  platform::Status Write(std::string_view) override { return platform::Error("disk on fire"); }
  platform::Status Sync() override { return {}; }
};

}  // namespace kavrel::log::testing
