#include "cmd/config_init.h"
#include "cmd/config_set.h"
#include "cmd/config_show.h"
#include "cmd/data_flow_create.h"
#include "cmd/data_flow_create_wait_finish.h"
#include "cmd/data_flow_query_status.h"
#include "cmd/root.h"
#include "cmd/zub_ls.h"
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

namespace {

util::CreateDataFlowTaskArgs CreateArgsFromFlags(const cli::Command& cmd) {
  util::CreateDataFlowTaskArgs args;
  args.TaskType = cmd.GetString("task-type");
  args.Bucket = cmd.GetString("bucket");
  args.FileSystemId = cmd.GetString("filesystem-id");
  args.TaskPath = cmd.GetString("task-path");
  args.TaskName = cmd.GetString("task-name");
  args.Region = cmd.GetString("region");
  args.FileList = cmd.GetString("file-list");
  args.FileListBucket = cmd.GetString("file-list-bucket");
  if (args.FileListBucket.empty()) args.FileListBucket = args.Bucket;
  args.FileListRegion = args.Region;
  return args;
}

}  // namespace

int ZubLsHandler(cli::Command& cmd, const std::vector<std::string>& args) {
  ListZubObjectsArgs a;
  a.bucket = cmd.GetString("bucket-name");
  a.region = cmd.GetString("bucket-region");
  if (!args.empty()) a.prefix = args[0];
  a.recursive = cmd.GetBool("recursive");
  a.limit = cmd.GetInt("limit");
  a.include = cmd.GetString("include");
  a.exclude = cmd.GetString("exclude");
  return RunZubLs(std::move(a));
}

int DataFlowCreateHandler(cli::Command& cmd, const std::vector<std::string>&) {
  return RunDataFlowCreate(CreateArgsFromFlags(cmd));
}
int DataFlowCreateAndWaitFinishHandler(cli::Command& cmd, const std::vector<std::string>&) {
  return RunDataFlowCreateAndWaitFinish(CreateArgsFromFlags(cmd));
}

}  // namespace kavrel::cmd
