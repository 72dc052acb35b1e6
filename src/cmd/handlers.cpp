#include "cmd/config_init.h"
#include "cmd/config_set.h"
#include "cmd/config_show.h"
#include "cmd/data_flow_query_status.h"
#include "cmd/root.h"
#include "util/config.h"

namespace kavrel::cmd {

int StartupHook(const std::string& config_path) {
  util::CfgFile() = config_path;
  return util::initConfig();
}

int ConfigInitHandler(cli::Command&, const std::vector<std::string>&) { return RunConfigInit(); }
int ConfigSetHandler(cli::Command& cmd, const std::vector<std::string>&) {
  return setConfigItem(cmd.GetString("secret_id"), cmd.GetString("secret_key"),
                       cmd.GetString("session_token"), cmd.UsageString());
}
int ConfigShowHandler(cli::Command&, const std::vector<std::string>&) { return showConfig(); }
int TaskStatusHandler(cli::Command& cmd, const std::vector<std::string>&) {
  return RunDataFlowTaskStatus(cmd.GetString("region"), cmd.GetString("task-id"),
                               cmd.GetString("filesystem-id"));
}

}  // namespace kavrel::cmd
