// `data_flow create`: stages a local file list when one is given, creates a
// data-flow task with the file system service and prints its identifiers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kavra/v20220519/models.h"
#include "ops/environment.h"
#include "platform/result.h"
#include "progress/terminal_line.h"
#include "session/session.h"

namespace kavrel::cmd {

// Arguments of `data_flow create` and `data_flow createAndWaitFinish`,
// filled from their flags.
struct CreateDataFlowTaskArgs {
  std::string task_type;
  std::string bucket;
  std::string file_system_id;
  std::string task_path;
  std::string task_name;
  std::string region;
  std::string repository_type;  // never filled; stays empty
  std::string file_list;
  std::string file_list_bucket;  // --file-list-bucket, or --bucket when that is empty
  std::string file_list_region;  // always the task's region
};

// The record as a structured log value: members named "TaskType", "Bucket",
// "FileSystemId", "TaskPath", "TaskName", "Region", "RepositoryType",
// "FileList", "FileListBucket", "FileListRegion", in that order, all texts.
nlohmann::ordered_json ToLogValue(const CreateDataFlowTaskArgs& args);

class CreateDataFlowTaskOp {
 public:
  using Reply = kavra::v20220519::CreateDataRepositoryTaskResponse;

  // Prints on the session's console, names the staged list by its clock and
  // builds its clients from it.
  CreateDataFlowTaskOp(session::Session& session, CreateDataFlowTaskArgs& args);

  // Creates the task and prints the outcome. Succeeds when the reply names
  // both the task and the request; fails otherwise (also when staging or the
  // call failed).
  platform::Status Run();

  // The failure of CreateDataFlowTask as the command shows it: a local file
  // list that cannot be used goes to standard error after "Error: ", every
  // other failure to standard output.
  static platform::Error AsShown(const platform::Error& error);

  // Logs the arguments, stages the file list and calls the create action.
  // On failure the error's text has not been printed yet.
  platform::Result<std::unique_ptr<Reply>> CreateDataFlowTask();

  // Prints the success block when the reply carries both TaskId and
  // RequestId (and returns true), the failure block otherwise. With a JSON
  // output set, the success is the line {"taskId":…,"requestId":…} there
  // instead of the block.
  bool PrintCreatedTask(const Reply* reply);

  // Writes the created task as one JSON object on one line to `out` in
  // place of the success block (nullptr: the text block).
  void SetJsonOutput(std::ostream* out) { json_out_ = out; }

  // Shows the staging of a local list on `line` (nullptr: nothing shown).
  void SetProgressLine(progress::TerminalLine* line) { line_ = line; }

  // The TextLocation of the task: empty without a list, a URL unchanged, or
  // the URL of the local list after uploading it into the file-list bucket.
  platform::Result<std::string> BuildFileListUrl();

  // Hooks for in-process tests.
  // Overrides the client's time limit of the create call.
  void SetRequestTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  platform::Result<std::string> StageLocalFileList();

  session::Session& session_;
  CreateDataFlowTaskArgs& args_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::ostream* json_out_ = nullptr;
  progress::TerminalLine* line_ = nullptr;
  ops::Environment env_;
};

// Object key of a list staged at `unix_nanos` from the absolute path `abs`:
// ".qrm_file_lists/QFL_<nanos>_<abs with every / as _>".
std::string FileListKey(std::int64_t unix_nanos, std::string_view abs);

// Plain-http URL of a staged list: the bucket's endpoint on the primary
// storage domain and the key, escaped as a URL path (letters, digits and
// -_.~!'()*/ stay, every other byte becomes %XX).
std::string FileListUrl(std::string_view bucket, std::string_view region, std::string_view key);

// `data_flow create`; with `json_out`, the created task is written there as
// one JSON object on one line.
// With `line`, the staging of a local list is shown there.
platform::Status RunDataFlowCreate(session::Session& session, CreateDataFlowTaskArgs args,
                                   std::ostream* json_out = nullptr,
                                   progress::TerminalLine* line = nullptr);

}  // namespace kavrel::cmd
