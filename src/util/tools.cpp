/*
 * Builds a logger from fixed file settings plus the caller's name and level, then installs it
 * process-wide. When building fails, the error returns before ReplaceGlobals, so the logger in use
 * stays.
 */
#include "util/tools.h"

#include <fmt/format.h>

#include "log/config.h"
#include "log/log.h"

namespace kavrel::util {

kavrel::platform::Status InitLog(std::string_view name, std::string_view level) {
  log::Config cfg;
  cfg.level = std::string(level);
  cfg.format = "text";
  cfg.file.filename = fmt::format("./log/{}.log", name);
  cfg.file.max_size = 64;
  cfg.file.max_days = 7;
  cfg.file.max_backups = 100;
  cfg.redact = log::RunSecrets();
  KAVREL_ASSIGN_OR_RETURN(auto built, log::InitLogger(cfg));
  // The standard-output logger it replaces is dropped without a flush.
  log::ReplaceGlobals(std::move(built.logger), std::move(built.props));
  return {};
}

}  // namespace kavrel::util
