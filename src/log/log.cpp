/*
 * Holds the process-wide logger with its properties and sends each logging function to it at a
 * fixed level. The pair starts as the standard-output logger and can be swapped by ReplaceGlobals.
 * A static object builds it during start-up and calls Shutdown at normal exit, which closes the
 * log file if the sink is a rotating one.
 */
#include "log/log.h"

#include <cstdlib>

#include "log/rotating_file.h"

namespace kavrel::log {
namespace {

struct Globals {
  Logger logger;
  LoggerProperties props;
};

// Never destroyed, so records logged from static destructors still have a
// logger; the file's clean-up thread is stopped by ShutdownAtExit instead.
Globals& G() {
  // The initialisation of a local static is thread-safe and runs once, even if another static
  // object logs before g_module is constructed.
  static Globals* g = [] {
    auto* globals = new Globals();
    BuiltLogger std_logger = NewStdLogger();
    globals->logger = std::move(std_logger.logger);
    globals->props = std::move(std_logger.props);
    return globals;
  }();
  return *g;
}

struct ShutdownAtExit {
  ShutdownAtExit() { G(); }
  ~ShutdownAtExit() { Shutdown(); }
};
const ShutdownAtExit g_module;

}  // namespace

void Debug(std::string_view msg, std::initializer_list<Field> fields,
           platform::SourceLocation loc) {
  G().logger.Log(Level::kDebug, msg, fields, loc);
}

void Info(std::string_view msg, std::initializer_list<Field> fields, platform::SourceLocation loc) {
  G().logger.Log(Level::kInfo, msg, fields, loc);
}

void Warn(std::string_view msg, std::initializer_list<Field> fields, platform::SourceLocation loc) {
  G().logger.Log(Level::kWarn, msg, fields, loc);
}

void Error(std::string_view msg, std::initializer_list<Field> fields,
           platform::SourceLocation loc) {
  G().logger.Log(Level::kError, msg, fields, loc);
}

void Fatal(std::string_view msg, std::initializer_list<Field> fields,
           platform::SourceLocation loc) {
  G().logger.Log(Level::kFatal, msg, fields, loc);
  std::_Exit(1);  // not reached: fatal records end the process
}

platform::Status Sync() { return G().logger.Sync(); }

const Logger& GlobalLogger() { return G().logger; }
const LoggerProperties& GlobalProperties() { return G().props; }

// Takes no lock. Both arguments should come from the same build, because Shutdown finds the
// logger's file through props.
void ReplaceGlobals(Logger logger, LoggerProperties props) {
  Globals& g = G();
  g.logger = std::move(logger);
  g.props = std::move(props);
}

void Shutdown() {
  // The cast gives null for another kind of sink or for none, and then nothing is closed.
  if (auto* file = dynamic_cast<RotatingFileSyncer*>(G().props.syncer.get())) file->file().Close();
}

}  // namespace kavrel::log
