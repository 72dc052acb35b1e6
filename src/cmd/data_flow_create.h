// `data_flow create`: stages a local file list when one is given, creates a
// data-flow task with the file system service and prints its identifiers.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavra/v20220519/models.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "util/data_flow.h"
#include "ops/environment.h"

namespace kavrel::cmd {

class CreateDataFlowTaskOp {
 public:
  using Reply = kavra::v20220519::CreateDataRepositoryTaskResponse;

  explicit CreateDataFlowTaskOp(util::CreateDataFlowTaskArgs& args);

  // Creates the task and prints the outcome. Returns the exit status: 0 when
  // the reply names both the task and the request, 1 otherwise (also when
  // staging or the call failed; their text has then been printed).
  int Run();

  // Prints the error of CreateDataFlowTask and returns the exit status 1: a
  // local file list that cannot be used goes to standard error with
  // "Error: ", every other failure to standard output as it is.
  int ReportFailure(const platform::Error& error);

  // Logs the arguments, stages the file list and calls the create action.
  // On failure the error's text has not been printed yet.
  platform::Result<std::unique_ptr<Reply>> CreateDataFlowTask();

  // Prints the success block when the reply carries both TaskId and
  // RequestId (and returns true), the failure block otherwise.
  bool printCreateDataRepositoryTaskLog(const Reply* reply);

  // The TextLocation of the task: empty without a list, a URL unchanged, or
  // the URL of the local list after uploading it into the file-list bucket.
  platform::Result<std::string> buildFileListUrl();

  // Hooks for in-process tests.
  void SetOutput(std::ostream& out) { out_ = &out; }
  void SetErrorOutput(std::ostream& err) { err_ = &err; }
  void SetClock(std::shared_ptr<platform::Clock> clock) { clock_ = std::move(clock); }
  // Overrides the client's time limit of the create call.
  void SetRequestTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  ops::Environment& hooks() { return hooks_; }
  std::ostream& out() const { return *out_; }

 private:
  platform::Result<std::string> stageLocalFileList();

  util::CreateDataFlowTaskArgs& args_;
  std::ostream* out_;
  std::ostream* err_;
  std::shared_ptr<platform::Clock> clock_;
  std::optional<std::chrono::milliseconds> timeout_;
  ops::Environment hooks_;
};

// Object key of a list staged at `unix_nanos` from the absolute path `abs`:
// ".qrm_file_lists/QFL_<nanos>_<abs with every / as _>".
std::string FileListKey(std::int64_t unix_nanos, std::string_view abs);

// Plain-http URL of a staged list: the bucket's endpoint on the primary
// storage domain and the key, escaped as a URL path (letters, digits and
// -_.~!'()*/ stay, every other byte becomes %XX).
std::string FileListUrl(std::string_view bucket, std::string_view region, std::string_view key);

// Handler body of `data_flow create`; returns the exit status.
int RunDataFlowCreate(util::CreateDataFlowTaskArgs args);

}  // namespace kavrel::cmd
