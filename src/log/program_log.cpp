/*
 * Builds a text logger on a rotating file from fixed limits and the caller's name, level and
 * redactor, then installs it as the process-wide logger.
 */
#include "log/program_log.h"

#include <fmt/format.h>

#include "log/config.h"
#include "log/log.h"

namespace kavrel::log {

platform::Status StartProgramLog(std::string_view name, std::string_view level,
                                 std::shared_ptr<const platform::Redactor> secrets) {
  Config cfg;
  cfg.level = std::string(level);
  cfg.format = "text";
  cfg.file.filename = fmt::format("./log/{}.log", name);
  cfg.file.max_size = 64;
  cfg.file.max_days = 7;
  cfg.file.max_backups = 100;
  cfg.redact = std::move(secrets);
  // On failure this returns early, leaving the previous process-wide logger in place.
  KAVREL_ASSIGN_OR_RETURN(auto built, InitLogger(cfg));
  // The standard-output logger it replaces is dropped without a flush.
  ReplaceGlobals(std::move(built.logger), std::move(built.props));
  return {};
}

}  // namespace kavrel::log
