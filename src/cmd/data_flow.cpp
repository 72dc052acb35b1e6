/*
 * Builds the `data_flow` command with two subcommands that create a task and one that queries a
 * task's status. The creating ones share the flags from AddCreateFlags and differ in their texts,
 * their handlers and the waiting flags, which only createAndWaitFinish has of the two. Each
 * subcommand gets its flags and handler before it is moved into df, which then owns it. All three
 * also take the output and progress flags, added by shared helpers.
 */
#include "cmd/output_flag.h"
#include "cmd/progress_flag.h"
#include "cmd/root.h"
#include "cmd/task_wait_flags.h"

namespace kavrel::cmd {
namespace {

constexpr const char* kJsonOutputHelp =
    "Output format: text (default) or json, one JSON object on one line";

// The flag texts in which the two creating commands differ. The four members have the same type
// and are filled by position, so a swapped pair would still compile and put the texts on the wrong
// flags.
struct TaskFlagTexts {
  const char* task_type;
  const char* region;
  const char* task_path;
  const char* task_name;
};

void AddCreateFlags(cli::Command& cmd, const TaskFlagTexts& t) {
  cmd.AddFlag("task-type", 0, cli::FlagType::kString, t.task_type);
  cmd.AddFlag("bucket", 0, cli::FlagType::kString, "Zub bucket");
  cmd.AddFlag("region", 0, cli::FlagType::kString, t.region);
  cmd.AddFlag("filesystem-id", 0, cli::FlagType::kString, "File system id");
  cmd.AddFlag("task-path", 0, cli::FlagType::kString, t.task_path);
  cmd.AddFlag("task-name", 0, cli::FlagType::kString, t.task_name);
  cmd.AddFlag("file-list", 0, cli::FlagType::kString, "Input file list for data Flow task");
  cmd.AddFlag("file-list-bucket", 0, cli::FlagType::kString, "Bucket for the file list");
  // Marking goes by name, so it follows the AddFlag calls and the names have to match theirs.
  // task-path, file-list and file-list-bucket are not marked and stay optional.
  for (const char* name : {"task-type", "bucket", "region", "filesystem-id", "task-name"}) {
    cmd.MarkFlagRequired(name);
  }
}

}  // namespace

std::unique_ptr<cli::Command> NewDataFlowCommand(session::Session& session) {
  auto df = std::make_unique<cli::Command>("data_flow", "Create or query data flow tasks",
                                           "Create or query data flow tasks");
  df->SetHandler(PrintOwnHelp);

  auto create = std::make_unique<cli::Command>(
      "create", "Used to create the data Flow task",
      "Used to create the data Flow task.\n\nFormat:\n    ./kavrel-cli data_flow create "
      "[flags]\n\nExample:\n    ./kavrel-cli data_flow create");
  AddCreateFlags(*create,
                 {"Data Flow task type, FS_TO_ZUB(file system TO ZUB Bucket), or Bucket to file "
                  "system (ZUB_TO_FS)",
                  "Data Flow task of region", "Data Flow task path", "Data Flow task name"});
  AddOutputFlag(*create, kJsonOutputHelp, "json");
  AddProgressFlag(*create);
  create->SetHandler(WithSession(session, DataFlowCreateHandler));
  df->AddCommand(std::move(create));

  auto wait = std::make_unique<cli::Command>(
      "createAndWaitFinish", "Used to create and query task status the data flow task",
      "Used to create and query task status the data flow task.\n\nFormat:\n    ./kavrel-cli "
      "data_flow createAndWaitFinish [flags]\n\nExample:\n    ./kavrel-cli data_flow "
      "createAndWaitFinish");
  AddCreateFlags(*wait, {"Data repository task type, FS_TO_ZUB(file system TO ZUB Bucket), or "
                         "Bucket to file system (ZUB_TO_FS)",
                         "Data repository task of region", "Data repository task path",
                         "Data repository task name"});
  AddTaskWaitFlags(*wait);
  AddOutputFlag(*wait, kJsonOutputHelp, "json");
  AddProgressFlag(*wait);
  wait->SetHandler(WithSession(session, DataFlowCreateAndWaitFinishHandler));
  df->AddCommand(std::move(wait));

  auto status = std::make_unique<cli::Command>(
      "taskstatus", "Used to query the data flow task status",
      "Used to query the data flow task status.\n\nFormat:\n    ./kavrel-cli data_flow "
      "taskstatus [flags]\n\nExample:\n    ./kavrel-cli data_flow taskstatus");
  status->AddFlag("region", 0, cli::FlagType::kString, "Data repository task of region");
  status->AddFlag("task-id", 0, cli::FlagType::kString, "Data repository task id");
  status->AddFlag("filesystem-id", 0, cli::FlagType::kString, "File system id");
  status->AddFlag("wait", 0, cli::FlagType::kBool,
                  "Query until the task completes or fails, like createAndWaitFinish");
  // Added whether or not --wait is given, since the flags are fixed before the command line is
  // read.
  AddTaskWaitFlags(*status);
  AddOutputFlag(*status, kJsonOutputHelp, "json");
  AddProgressFlag(*status);
  // These three have to be given on every call; unlike the creating commands, this one asks for no
  // bucket, task type or task name.
  for (const char* name : {"region", "task-id", "filesystem-id"}) status->MarkFlagRequired(name);
  status->SetHandler(WithSession(session, TaskStatusHandler));
  df->AddCommand(std::move(status));
  return df;
}

}  // namespace kavrel::cmd
