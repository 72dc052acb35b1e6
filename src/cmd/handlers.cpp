#include "cmd/root.h"

namespace kavrel::cmd {

int StartupHook(const std::string&) { return 0; }

int ConfigInitHandler(cli::Command& cmd, const std::vector<std::string>& args) {
  return NotBuiltYet(cmd, args);
}
int ConfigSetHandler(cli::Command& cmd, const std::vector<std::string>& args) {
  return NotBuiltYet(cmd, args);
}
int ConfigShowHandler(cli::Command& cmd, const std::vector<std::string>& args) {
  return NotBuiltYet(cmd, args);
}
int TaskStatusHandler(cli::Command& cmd, const std::vector<std::string>& args) {
  return NotBuiltYet(cmd, args);
}

}  // namespace kavrel::cmd
