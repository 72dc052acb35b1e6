// The levelled logger core: output cores, sinks, sampling, caller and stack
// capture, and the Logger that ties them together.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/clock.h"
#include "log/entry.h"
#include "log/field.h"
#include "log/level.h"
#include "platform/redact.h"
#include "platform/result.h"
#include "platform/source_location.h"

namespace kavrel::log {

// An output sink. Implementations are thread-safe: concurrent writes never mix.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual platform::Status Write(std::string_view bytes) = 0;
  virtual platform::Status Sync() = 0;
};

// A file descriptor behind a lock; its sync is fsync(2) of the descriptor.
class LockedFdSyncer final : public WriteSyncer {
 public:
  explicit LockedFdSyncer(int fd) : fd_(fd) {}
  platform::Status Write(std::string_view bytes) override;
  platform::Status Sync() override;

 private:
  std::mutex mu_;
  int fd_;
};

// Writes each text to `inner` with the redactor's secrets scrubbed.
class RedactingSyncer final : public WriteSyncer {
 public:
  RedactingSyncer(std::shared_ptr<WriteSyncer> inner,
                  std::shared_ptr<const platform::Redactor> redactor)
      : inner_(std::move(inner)), redactor_(std::move(redactor)) {}
  platform::Status Write(std::string_view bytes) override {
    return inner_->Write(redactor_->Scrub(bytes));
  }
  platform::Status Sync() override { return inner_->Sync(); }

 private:
  std::shared_ptr<WriteSyncer> inner_;
  std::shared_ptr<const platform::Redactor> redactor_;
};

// Receives encoded records. Thread-safe.
class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  // A core whose records carry the given fields as context.
  virtual std::shared_ptr<Core> With(std::span<const Field> fields) const = 0;
  // Whether the record is to be written (level, then sampling).
  virtual bool Check(const Entry& entry) const { return Enabled(entry.level); }
  virtual platform::Status Write(const Entry& entry, std::span<const Field> fields) = 0;
  virtual platform::Status Sync() = 0;
};

// Within each tick, of the records sharing level and message the first
// `initial` are written, after that every `thereafter`-th.
std::shared_ptr<Core> NewSampler(std::shared_ptr<Core> inner, std::chrono::nanoseconds tick,
                                 int initial, int thereafter);

// The stack of the calling thread, innermost first, without the logger's own
// frames: one "function" line and one "\tmodule+0xoffset" line per frame.
std::string TakeStacktrace();

struct LoggerOptions {
  std::shared_ptr<WriteSyncer> error_output;  // the core's own complaints
  bool development = false;                   // dpanic aborts
  bool add_caller = false;
  bool add_stack = false;
  Level stack_level = Level::kError;
  std::shared_ptr<const Clock> clock;
};

// What an option may change while a logger is built.
struct LoggerBuild {
  std::shared_ptr<Core> core;
  LoggerOptions options;
};
using Option = std::function<void(LoggerBuild&)>;

Option ErrorOutput(std::shared_ptr<WriteSyncer> ws);
Option Development();
Option AddCaller();
Option AddStacktrace(Level level);
Option WrapCore(std::function<std::shared_ptr<Core>(std::shared_ptr<Core>)> wrap);
Option WithClock(std::shared_ptr<const Clock> clock);

// Cheap to copy; thread-safe.
class Logger {
 public:
  Logger() = default;  // discards everything
  Logger(std::shared_ptr<Core> core, LoggerOptions options);

  void Log(Level level, std::string_view msg, std::span<const Field> fields,
           platform::SourceLocation loc = platform::SourceLocation::current()) const;

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             platform::SourceLocation loc = platform::SourceLocation::current()) const {
    Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            platform::SourceLocation loc = platform::SourceLocation::current()) const {
    Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            platform::SourceLocation loc = platform::SourceLocation::current()) const {
    Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             platform::SourceLocation loc = platform::SourceLocation::current()) const {
    Log(Level::kError, msg, fields, loc);
  }

  // Aborts after the record in development mode only.
  void DPanic(std::string_view msg, std::initializer_list<Field> fields = {},
              platform::SourceLocation loc = platform::SourceLocation::current()) const {
    Log(Level::kDPanic, msg, fields, loc);
  }
  // Writes the record, then aborts.
  [[noreturn]] void Panic(
      std::string_view msg, std::initializer_list<Field> fields = {},
      platform::SourceLocation loc = platform::SourceLocation::current()) const {
    Log(Level::kPanic, msg, fields, loc);
    std::abort();
  }
  // Writes the record, flushes standard output, exits with status 1.
  [[noreturn]] void Fatal(
      std::string_view msg, std::initializer_list<Field> fields = {},
      platform::SourceLocation loc = platform::SourceLocation::current()) const {
    Log(Level::kFatal, msg, fields, loc);
    std::_Exit(1);
  }

  Logger With(std::initializer_list<Field> fields) const;
  platform::Status Sync() const;
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
  LoggerOptions options_;
};

}  // namespace kavrel::log
