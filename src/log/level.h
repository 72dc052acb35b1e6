// Log levels and the shared, run-time changeable minimum level.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace kavrel::log {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// "debug", "info", ... as used in configuration and the level endpoint.
std::string_view LevelName(Level level);
// "DEBUG", "INFO", ... as written in each line.
std::string_view CapitalLevelName(Level level);
// Accepts the lower-case names in any letter case; the empty text means info.
// Fails with: unrecognized level: "<text>".
platform::Result<Level> ParseLevel(std::string_view text);

// The minimum level of a logger. Thread-safe: read on every record, may be
// changed by another thread at any time.
class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::kInfo) : level_(static_cast<int8_t>(level)) {}
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level level) { level_.store(static_cast<int8_t>(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level >= Get(); }

 private:
  std::atomic<int8_t> level_;
};

}  // namespace kavrel::log
