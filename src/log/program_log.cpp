#include "log/program_log.h"

#include <fmt/format.h>

#include "log/config.h"
#include "log/log.h"

namespace kavrel::log {

platform::Status StartProgramLog(std::string_view name, std::string_view level,
                                 std::shared_ptr<const platform::Redactor> secrets) {
  Config cfg;
  cfg.Level = std::string(level);
  cfg.Format = "text";
  cfg.File.Filename = fmt::format("./log/{}.log", name);
  cfg.File.MaxSize = 64;
  cfg.File.MaxDays = 7;
  cfg.File.MaxBackups = 100;
  cfg.Redact = std::move(secrets);
  KAVREL_ASSIGN_OR_RETURN(auto built, InitLogger(cfg));
  // The standard-output logger it replaces is dropped without a flush.
  ReplaceGlobals(std::move(built.logger), std::move(built.props));
  return {};
}

}  // namespace kavrel::log
