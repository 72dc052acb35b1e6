#include "log/log.h"

#include <cstdlib>

#include "log/level_admin.h"
#include "log/rotating_file.h"

namespace kavrel::log {
namespace {

struct Globals {
  Logger L;
  LoggerProperties P;
};

// Never destroyed, so records logged from static destructors still have a
// logger; the file's clean-up thread is stopped by ShutdownAtExit instead.
Globals& G() {
  static Globals* g = [] {
    auto* globals = new Globals();
    BuiltLogger std_logger = newStdLogger();
    globals->L = std::move(std_logger.logger);
    globals->P = std::move(std_logger.props);
    return globals;
  }();
  return *g;
}

struct ShutdownAtExit {
  ShutdownAtExit() {
    G();
    DefaultServeMux().HandleFunc(std::string(kLevelAdminPath), LevelAdmin);
  }
  ~ShutdownAtExit() { Shutdown(); }
};
const ShutdownAtExit g_module;

}  // namespace

void Debug(std::string_view msg, std::initializer_list<Field> fields,
           platform::SourceLocation loc) {
  G().L.Log(Level::kDebug, msg, fields, loc);
}

void Info(std::string_view msg, std::initializer_list<Field> fields, platform::SourceLocation loc) {
  G().L.Log(Level::kInfo, msg, fields, loc);
}

void Warn(std::string_view msg, std::initializer_list<Field> fields, platform::SourceLocation loc) {
  G().L.Log(Level::kWarn, msg, fields, loc);
}

void Error(std::string_view msg, std::initializer_list<Field> fields,
           platform::SourceLocation loc) {
  G().L.Log(Level::kError, msg, fields, loc);
}

void Fatal(std::string_view msg, std::initializer_list<Field> fields,
           platform::SourceLocation loc) {
  G().L.Log(Level::kFatal, msg, fields, loc);
  std::_Exit(1);  // not reached: fatal records end the process
}

platform::Status Sync() { return G().L.Sync(); }

const Logger& GlobalLogger() { return G().L; }
const LoggerProperties& GlobalProperties() { return G().P; }

void ReplaceGlobals(Logger logger, LoggerProperties props) {
  Globals& g = G();
  g.L = std::move(logger);
  g.P = std::move(props);
}

void Shutdown() {
  if (auto* file = dynamic_cast<RotatingFileSyncer*>(G().P.syncer.get())) file->file().Close();
}

}  // namespace kavrel::log
