// The process-wide logger and the functions every package logs through.
//
//   log::Info("list objects finished", {log::Bool("isTruncated", false), log::Int("total", 25)});
//   log::Error("upload object failed", {log::String("zubKey", key), log::Err(err)});
//
// Messages are short lower-case phrases; the variable parts go into fields.
// Secrets (secret keys, session tokens, Authorization values) must never be
// passed in a field; a remote service may still echo them into a text that
// is logged, so the program's log is scrubbed of the run's secrets
// (StartProgramLog in log/program_log.h).
//
// The process-wide logger is the program's one global facility: every
// package logs through it, and start-up replaces it once.
#pragma once

#include <initializer_list>
#include <string_view>

#include "log/config.h"
#include "log/core.h"
#include "log/field.h"
#include "log/level.h"
#include "platform/redact.h"
#include "platform/result.h"
#include "platform/source_location.h"

namespace kavrel::log {

// The caller written in the line is the code that called these.
void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
           platform::SourceLocation loc = platform::SourceLocation::current());
void Info(std::string_view msg, std::initializer_list<Field> fields = {},
          platform::SourceLocation loc = platform::SourceLocation::current());
void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
          platform::SourceLocation loc = platform::SourceLocation::current());
// Error records carry a stack.
void Error(std::string_view msg, std::initializer_list<Field> fields = {},
           platform::SourceLocation loc = platform::SourceLocation::current());
// Writes the record, syncs the sink, flushes standard output and ends the
// process with status 1; nothing else runs (no destructors, no deferred flush).
[[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {},
                        platform::SourceLocation loc = platform::SourceLocation::current());

// Flushes the process-wide logger's sink.
platform::Status Sync();

// The process-wide logger and its properties. Until StartProgramLog replaces them,
// records go to standard output at info level.
const Logger& GlobalLogger();
const LoggerProperties& GlobalProperties();
// Only while the program has a single thread (start-up, tests).
void ReplaceGlobals(Logger logger, LoggerProperties props);

// Stops the background clean-up of the process-wide log file and closes it.
// Runs by itself when the process returns from main.
void Shutdown();

}  // namespace kavrel::log
