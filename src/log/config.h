// Logger configuration and construction.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "log/core.h"
#include "log/level.h"
#include "log/rotating_file.h"
#include "platform/redact.h"
#include "platform/result.h"

namespace kavrel::log {

struct FileLogConfig {
  std::string filename;  // empty: standard output
  int max_size = 0;      // megabytes of 1048576 bytes; 0 means 300
  int max_days = 0;      // 0 keeps backups regardless of age
  int max_backups = 0;   // 0 keeps all
};

struct SamplingConfig {
  int initial = 0;
  int thereafter = 0;
};

// The logging configuration (filled in code, never read from a file).
struct Config {
  std::string level;   // "debug" .. "fatal" in any letter case; empty means info
  std::string format;  // "json" selects JSON lines; anything else the text format
  bool disable_timestamp = false;
  FileLogConfig file;
  bool development = false;
  bool disable_caller = false;
  bool disable_stacktrace = false;
  bool disable_error_verbose = false;
  std::optional<SamplingConfig> sampling;
  // When present, the run's secrets never reach the log: the text encoder
  // scrubs text and error fields before it cuts them, and every line (the
  // records and the core's own complaints) passes through it on its way to
  // the sink.
  std::shared_ptr<const platform::Redactor> redact;
};

// The properties of one built logger.
struct LoggerProperties {
  std::shared_ptr<Core> core;
  std::shared_ptr<WriteSyncer> syncer;  // the sink itself, behind any redaction
  std::shared_ptr<AtomicLevel> level;   // shared with the core; changeable at run time
};

struct BuiltLogger {
  Logger logger;
  LoggerProperties props;
};

// Chooses the sink (the rotating file, or standard output behind a lock),
// then builds the logger over it.
platform::Result<BuiltLogger> InitLogger(Config& cfg, std::span<const Option> opts = {});
platform::Result<BuiltLogger> InitLoggerWithWriteSyncer(const Config& cfg,
                                                        std::shared_ptr<WriteSyncer> output,
                                                        std::span<const Option> opts = {});
// Fails with "can't use directory as log file name"; sets MaxSize 0 to 300.
platform::Result<std::shared_ptr<RotatingFile>> InitFileLog(FileLogConfig& cfg);
std::vector<Option> BuildOptions(const Config& cfg, std::shared_ptr<WriteSyncer> error_sink);
BuiltLogger NewStdLogger();

}  // namespace kavrel::log
