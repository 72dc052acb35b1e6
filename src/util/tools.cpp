#include "util/tools.h"

#include <fmt/format.h>

#include "log/config.h"
#include "log/log.h"

namespace kavrel::util {

kavrel::platform::Status InitLog(std::string_view name, std::string_view level) {
  log::Config cfg;
  cfg.Level = std::string(level);
  cfg.Format = "text";
  cfg.File.Filename = fmt::format("./log/{}.log", name);
  cfg.File.MaxSize = 64;
  cfg.File.MaxDays = 7;
  cfg.File.MaxBackups = 100;
  cfg.Redact = log::RunSecrets();
  KAVREL_ASSIGN_OR_RETURN(auto built, log::InitLogger(cfg));
  // The standard-output logger it replaces is dropped without a flush.
  log::ReplaceGlobals(std::move(built.logger), std::move(built.props));
  return {};
}

}  // namespace kavrel::util
