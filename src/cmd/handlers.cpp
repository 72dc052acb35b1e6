/*
 * Connects parsed command-line flags to the operations that do the work. Each handler turns flags
 * into an argument struct and returns the operation's Status, which the caller turns into an exit
 * status. Handlers with machine output or a status line check those flags first or before running
 * anything, so a bad value is refused early. Where both are used, the status line is started
 * before the text is diverted, because the diversion has to act on the streams the status line has
 * installed.
 */
#include "cmd/config_init.h"
#include "cmd/config_set.h"
#include "cmd/config_show.h"
#include "cmd/data_flow_create.h"
#include "cmd/data_flow_create_wait_finish.h"
#include "cmd/data_flow_query_status.h"
#include "cmd/output_flag.h"
#include "cmd/progress_flag.h"
#include "cmd/root.h"
#include "cmd/task_wait_flags.h"
#include "cmd/zub_ls.h"

namespace kavrel::cmd {

platform::Status ConfigInitHandler(session::Session& session, cli::Command&,
                                   const std::vector<std::string>&) {
  return RunConfigInit(session);
}

platform::Status ConfigSetHandler(session::Session& session, cli::Command& cmd,
                                  const std::vector<std::string>&) {
  // These flags are spelt with underscores. The root's persistent secret-id, secret-key and token
  // are separate flags, which StartUp copies into session.overrides.
  return SetConfigItems(session,
                        {.secret_id = cmd.GetString("secret_id"),
                         .secret_key = cmd.GetString("secret_key"),
                         .session_token = cmd.GetString("session_token")},
                        cmd.UsageString());
}

platform::Status ConfigShowHandler(session::Session& session, cli::Command&,
                                   const std::vector<std::string>&) {
  return ShowConfig(session);
}

platform::Status TaskStatusHandler(session::Session& session, cli::Command& cmd,
                                   const std::vector<std::string>&) {
  KAVREL_ASSIGN_OR_RETURN(const bool json, MachineOutputFromFlag(cmd, "json"));
  KAVREL_ASSIGN_OR_RETURN(const ProgressMode progress, ProgressModeFromFlag(cmd));
  // Stays empty without --wait, and RunDataFlowTaskStatus then makes one query instead of polling.
  std::optional<TaskWaitOptions> wait;
  if (cmd.GetBool("wait")) {
    KAVREL_ASSIGN_OR_RETURN(wait, TaskWaitOptionsFromFlags(cmd));
  } else if (cmd.Changed("timeout") || cmd.Changed("interval")) {
    // Refused rather than ignored: `--timeout 30s` without --wait would otherwise look accepted
    // while limiting nothing.
    return config::ShownOn(config::ShowOn::kErrorWithPrefix,
                           "--timeout and --interval need --wait");
  }
  // Only a wait has something to show.
  const auto line = wait ? StartProgress(session, progress) : nullptr;
  // The line already exists here, so the stream that DivertTextToStandardError returns is the one
  // that clears the status line before each write. That stream belongs to `line`, which is why
  // `line` is a local that outlives this call.
  return RunDataFlowTaskStatus(session,
                               {.task_id = cmd.GetString("task-id"),
                                .file_system_id = cmd.GetString("filesystem-id"),
                                .region = cmd.GetString("region")},
                               std::move(wait), json ? DivertTextToStandardError(session) : nullptr,
                               line ? &line->line() : nullptr);
}

namespace {

// Shared by both create commands, so a flag added here has to be declared on both of them.
CreateDataFlowTaskArgs CreateArgsFromFlags(const cli::Command& cmd) {
  CreateDataFlowTaskArgs args;
  args.task_type = cmd.GetString("task-type");
  args.bucket = cmd.GetString("bucket");
  args.file_system_id = cmd.GetString("filesystem-id");
  args.task_path = cmd.GetString("task-path");
  args.task_name = cmd.GetString("task-name");
  args.region = cmd.GetString("region");
  args.file_list = cmd.GetString("file-list");
  args.file_list_bucket = cmd.GetString("file-list-bucket");
  // The file list goes to the data bucket unless another is named: with --bucket b1 and no
  // --file-list-bucket, both are b1. This has to follow the reading of args.bucket.
  if (args.file_list_bucket.empty()) args.file_list_bucket = args.bucket;
  // There is no separate flag for this; the list's bucket is taken to be in the task's region.
  args.file_list_region = args.region;
  args.resume = cmd.GetBool("resume");
  return args;
}

}  // namespace

platform::Status ZubLsHandler(session::Session& session, cli::Command& cmd,
                              const std::vector<std::string>& args) {
  ListZubObjectsArgs a;
  a.bucket = cmd.GetString("bucket-name");
  a.region = cmd.GetString("bucket-region");
  // The prefix is the first positional argument; without one the struct's default stays, and
  // further arguments are not read here.
  if (!args.empty()) a.prefix = args[0];
  a.recursive = cmd.GetBool("recursive");
  a.limit = cmd.GetInt("limit");
  a.include = cmd.GetString("include");
  a.exclude = cmd.GetString("exclude");
  // Read only when given, so that the default in ListZubObjectsArgs stays in force and is not
  // replaced by the flag's own default.
  if (cmd.Changed("parallel")) a.parallel = cmd.GetInt("parallel");
  KAVREL_ASSIGN_OR_RETURN(const bool ndjson, MachineOutputFromFlag(cmd, "ndjson"));
  if (ndjson) {
    // Entries go straight to standard output; every other line to standard error.
    DivertTextToStandardError(session);
    a.format = ops::ListFormat::kNdjson;
  }
  return RunZubLs(session, std::move(a));
}

platform::Status DataFlowCreateHandler(session::Session& session, cli::Command& cmd,
                                       const std::vector<std::string>&) {
  KAVREL_ASSIGN_OR_RETURN(const bool json, MachineOutputFromFlag(cmd, "json"));
  KAVREL_ASSIGN_OR_RETURN(const ProgressMode progress, ProgressModeFromFlag(cmd));
  // Started after both flags are checked, so a refused value is reported without a status line
  // having been drawn.
  const auto line = StartProgress(session, progress);
  return RunDataFlowCreate(session, CreateArgsFromFlags(cmd),
                           json ? DivertTextToStandardError(session) : nullptr,
                           line ? &line->line() : nullptr);
}

platform::Status DataFlowCreateAndWaitFinishHandler(session::Session& session, cli::Command& cmd,
                                                    const std::vector<std::string>&) {
  KAVREL_ASSIGN_OR_RETURN(const bool json, MachineOutputFromFlag(cmd, "json"));
  KAVREL_ASSIGN_OR_RETURN(const ProgressMode progress, ProgressModeFromFlag(cmd));
  // Unlike in TaskStatusHandler, the wait is not optional here, so --timeout and --interval need
  // no companion flag.
  KAVREL_ASSIGN_OR_RETURN(TaskWaitOptions wait, TaskWaitOptionsFromFlags(cmd));
  // Null when no line is drawn, hence the check before line() below. Its destructor gives the
  // console its streams back after the command has returned.
  const auto line = StartProgress(session, progress);
  return RunDataFlowCreateAndWaitFinish(session, CreateArgsFromFlags(cmd), std::move(wait),
                                        json ? DivertTextToStandardError(session) : nullptr,
                                        line ? &line->line() : nullptr);
}

}  // namespace kavrel::cmd
