/*
 * Creates a data-flow task, first turning the file list argument into the URL that the request
 * carries. CreateDataFlowTask builds the API client, then BuildFileListUrl passes an empty value
 * or a URL through, or leaves a local path to StageLocalFileList, which opens the file, checks
 * bucket and key, and uploads. Only after that is the create request sent. Run adds the output: a
 * failure goes through AsShown, a reply goes to PrintCreatedTask. The storage calls share env_,
 * which carries the session's sleeper and, while a progress line is in use, the upload listener.
 */
#include "cmd/data_flow_create.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <ostream>

#include "cmd/finish.h"
#include "cmd/progress_meters.h"
#include "config/paths.h"
#include "log/log.h"
#include "ops/existence.h"
#include "ops/staging.h"
#include "platform/encoding.h"
#include "platform/json_text.h"
#include "platform/redact.h"
#include "session/clients.h"
#include "zub/settings.h"
#include "zub/upload_parts.h"
#include "zub/url.h"

namespace kavrel::cmd {
namespace {

// FileListKey adds the slash after this prefix, so the constant has none.
constexpr std::string_view kFileListDir = ".qrm_file_lists";

// The storage domain in staged-list URLs.
std::string PrimaryZubDomain() { return zub::CurrentDomains().primary; }

// The path made absolute against the current directory and cleaned.
platform::Result<std::string> AbsolutePath(const std::string& path) {
  // An absolute path never asks for the current directory, so it works even when that directory
  // cannot be read.
  if (path.starts_with("/")) return config::CleanPath(path);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return platform::Error("getwd: " + ec.message());
  return config::JoinPath(cwd.string(), path);
}

// A local file list that cannot be staged at all (missing, unreadable, or
// not a regular file). It is found before any request and, unlike the
// failures of the requests, reported on standard error.
class FileListRefused final : public platform::ErrorPayload {
 public:
  // Takes the bare text of the open failure; Message() adds the prefix. AsShown looks for this
  // type, not for the text.
  explicit FileListRefused(std::string cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "cannot use the file list: " + cause_; }

 private:
  std::string cause_;
};

// How many parts an upload of `size` bytes takes with parts of
// `part_size_mib` MiB (0: sized automatically); 0 when it cannot be told.
int PartCount(std::int64_t size, std::int64_t part_size_mib) {
  // Dividing the limit by kMiB beforehand keeps the product from overflowing. A part size of 8
  // gives 8 * kMiB bytes; a negative, zero or too large one gives 0, the automatic sizing.
  const std::int64_t part_bytes =
      part_size_mib > 0 && part_size_mib <= std::numeric_limits<std::int64_t>::max() / zub::kMiB
          ? part_size_mib * zub::kMiB
          : 0;
  auto split = zub::SplitSizeIntoChunks(size, part_bytes);
  // A split that counts no parts is still shown as 1, which leaves 0 to mean that the split
  // failed.
  return split.ok() ? std::max(split->count, 1) : 0;
}

// Shows an upload on a status line while it lives.
class StagingShown {
 public:
  // With a null line neither the constructor nor the destructor touches env. Otherwise both the
  // line and env must outlive this object, because the destructor writes to them.
  StagingShown(progress::TerminalLine* line, const zub::LocalFile& file, ops::Environment& env)
      : line_(line), env_(env) {
    if (line_ == nullptr) return;
    // Shared by two holders: the upload reports to the meter as a listener, and the status line
    // reads its text from it.
    auto meter = std::make_shared<StagingMeter>(
        file.size(), PartCount(file.size(), env.upload_part_size), SteadyClockNow());
    env_.upload_listener = meter;
    line_->SetSource([meter] { return meter->Line(); });
  }
  ~StagingShown() {
    if (line_ == nullptr) return;
    // Undoes both settings of the constructor, so neither the line nor env_ keeps using the meter
    // after the upload, whether it succeeded or failed.
    line_->SetSource(nullptr);
    env_.upload_listener = nullptr;
  }
  // A copy's destructor would clear the source and the listener while the original still shows its
  // upload.
  StagingShown(const StagingShown&) = delete;
  StagingShown& operator=(const StagingShown&) = delete;

 private:
  progress::TerminalLine* line_;
  ops::Environment& env_;
};

// Tests from the outside in, so a null reply or one without a response gives false instead of
// being dereferenced. An id that is present but empty still counts.
bool HasIds(const CreateDataFlowTaskOp::Reply* reply) {
  return reply != nullptr && reply->response && reply->response->task_id &&
         reply->response->request_id;
}

}  // namespace

// ordered_json keeps insertion order, so the order of the assignments is the order in the log;
// plain json would sort the names.
nlohmann::ordered_json ToLogValue(const CreateDataFlowTaskArgs& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["TaskType"] = a.task_type;
  j["Bucket"] = a.bucket;
  j["FileSystemId"] = a.file_system_id;
  j["TaskPath"] = a.task_path;
  j["TaskName"] = a.task_name;
  j["Region"] = a.region;
  j["RepositoryType"] = a.repository_type;
  j["FileList"] = a.file_list;
  j["FileListBucket"] = a.file_list_bucket;
  j["FileListRegion"] = a.file_list_region;
  return j;
}

CreateDataFlowTaskOp::CreateDataFlowTaskOp(session::Session& session, CreateDataFlowTaskArgs& args)
    : session_(session), args_(args) {
  env_.sleeper = session.sleeper;
}

// Tells two failures apart: an error that still has to be shown, and a reply lacking an id, for
// which PrintCreatedTask has already printed the failure block.
platform::Status CreateDataFlowTaskOp::Run() {
  auto reply = CreateDataFlowTask();
  if (!reply.ok()) return AsShown(reply.error());
  if (!PrintCreatedTask(reply->get())) return AlreadyShown();
  return platform::Status::Ok();
}

// Works only while the code between StageLocalFileList and here hands the error on with its
// payload; rebuilding it from its text would send it to standard output.
platform::Error CreateDataFlowTaskOp::AsShown(const platform::Error& error) {
  if (error.Is<FileListRefused>()) {
    return config::ShownOn(config::ShowOn::kErrorWithPrefix, error.Message());
  }
  return error;
}

platform::Result<std::unique_ptr<CreateDataFlowTaskOp::Reply>>
CreateDataFlowTaskOp::CreateDataFlowTask() {
  log::Info("start to create data flow task", {log::Any("args", ToLogValue(args_))});
  // Built before the staging, so a failure here ends the command with nothing uploaded.
  KAVREL_ASSIGN_OR_RETURN(auto client, session::NewApiClient(session_, args_.region));
  if (timeout_) client->WithRequestTimeout(*timeout_);
  KAVREL_ASSIGN_OR_RETURN(std::string text_location, BuildFileListUrl());

  auto request = kavra::v20220519::NewCreateDataRepositoryTaskRequest();
  request->task_type = args_.task_type;
  request->bucket = args_.bucket;
  request->file_system_id = args_.file_system_id;
  request->task_path = args_.task_path;
  request->task_name = args_.task_name;
  request->text_location = std::move(text_location);
  // RepositoryType stays absent.
  auto result = client->CreateDataRepositoryTask(request.get());
  // An ok status does not promise a response or ids, so callers test the reply before they use it.
  if (!result.status.ok()) return result.status.error();
  return std::move(result.response);
}

bool CreateDataFlowTaskOp::PrintCreatedTask(const Reply* reply) {
  const bool ok = HasIds(reply);
  std::ostream& out = *session_.console.out;
  // A reply without both ids falls to the text failure block even when a JSON output is set, so
  // json_out_ receives a whole object or nothing.
  if (ok && json_out_ != nullptr) {
    const auto& r = *reply->response;
    const platform::Redactor& secrets = *session_.console.secrets;
    std::string line = "{\"taskId\":";
    // Scrubbed first and escaped second, so the redactor sees the id as the service sent it.
    platform::AppendJsonString(line, secrets.Scrub(*r.task_id));
    line += ",\"requestId\":";
    platform::AppendJsonString(line, secrets.Scrub(*r.request_id));
    line += "}\n";
    *json_out_ << line << std::flush;
    return true;
  }
  if (ok) {
    const auto& r = *reply->response;
    const config::Console& io = session_.console;
    out << fmt::format(
        "\nCreate data repository task successfully!\n=======================\n"
        "  Task ID: {}\n  Task Request ID: {}\n\n",
        config::ConsoleSafe(io, *r.task_id), config::ConsoleSafe(io, *r.request_id));
  } else {
    out << "\nCreate data repository task failed!\n"
        << "\nCreate data repository taskId or taskRequestId is Empty!\n";
  }
  out.flush();
  return ok;
}

platform::Result<std::string> CreateDataFlowTaskOp::BuildFileListUrl() {
  const std::string& list = args_.file_list;
  if (list.empty()) return std::string();
  // Only these two lower-case prefixes make a URL; any other text is taken as a local path.
  if (list.starts_with("http://") || list.starts_with("https://")) return list;
  if (args_.file_list_bucket.empty() || args_.file_list_region.empty()) {
    return platform::Error(
        "file-list-bucket and file-list-region should be specified when a local file-list is "
        "used");
  }
  return StageLocalFileList();
}

std::string FileListKey(std::int64_t unix_nanos, std::string_view abs) {
  std::string key = fmt::format("{}/QFL_{}_", kFileListDir, unix_nanos);
  const std::size_t start = key.size();
  key.append(abs);
  // Starts behind the prefix, so the slash after the directory stays. For 5 and "/tmp/a.txt" the
  // key is first ".qrm_file_lists/QFL_5_/tmp/a.txt", then ".qrm_file_lists/QFL_5__tmp_a.txt".
  std::replace(key.begin() + static_cast<std::ptrdiff_t>(start), key.end(), '/', '_');
  return key;
}

std::string FileListUrl(std::string_view bucket, std::string_view region, std::string_view key) {
  return fmt::format("http://{}.zub.{}.{}/{}", bucket, region, PrimaryZubDomain(),
                     platform::PercentEncode(key, platform::kUriComponentPath));
}

platform::Result<std::string> CreateDataFlowTaskOp::StageLocalFileList() {
  const std::string& bucket = args_.file_list_bucket;
  const std::string& region = args_.file_list_region;
  // Opened once, before any request: the size, the checksum and every byte
  // sent come from this descriptor.
  auto file = zub::LocalFile::Open(args_.file_list);
  if (!file.ok()) {
    log::Error("file list refused",
               {log::String("localPath", args_.file_list), log::Err(file.error())});
    return platform::Error::Make<FileListRefused>(file.error().Message());
  }
  KAVREL_ASSIGN_OR_RETURN(auto client, session::NewStorageClient(session_, bucket, region));

  auto exists = ops::BucketExists(*client, env_);
  if (!exists.ok()) {
    const std::string text = "head bucket failed: " + exists.error().Message();
    *session_.console.out << config::ConsoleSafe(session_.console, text) << "\n";
    session_.console.out->flush();
    return platform::Error(text);
  }
  // A missing bucket is an ok result holding false; a check that could not be made was handled
  // above.
  if (!*exists) {
    return platform::Error(fmt::format("bucket {} for file-list not exist in {}", bucket, region));
  }
  log::Info("head bucket succ",
            {log::String("FileListBucket", bucket), log::String("FileListRegion", region)});

  KAVREL_ASSIGN_OR_RETURN(const std::string abs, AbsolutePath(args_.file_list));
  // The time keeps apart repeated stagings of one path, and paths such as /a/b and /a_b, which
  // become the same text in the key.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(session_.clock->Now().time_since_epoch())
          .count();
  const std::string key = FileListKey(nanos, abs);

  auto found = ops::ObjectExists(*client, key, env_);
  if (!found.ok()) {
    log::Error("check file list failed", {log::Err(found.error())});
    return platform::Error("check file list failed: " + found.error().Message());
  }
  // An object already under this key ends the staging instead of being replaced.
  if (*found) {
    log::Error("file list already exists in bucket",
               {log::String("zubKey", key), log::String("FileListBucket", bucket),
                log::String("FileListRegion", region)});
    return platform::Error("file list already exists in bucket: " + key);
  }
  log::Info("file list does not exist in bucket, will be uploaded later",
            {log::String("zubKey", key), log::String("FileListBucket", bucket),
             log::String("FileListRegion", region)});

  // The list as the user named it and opened above; the absolute form only
  // names the key.
  platform::Status uploaded = platform::Status::Ok();
  {
    // The inner block ends the display as soon as the upload returns, before its outcome is
    // logged.
    StagingShown shown(line_, **file, env_);
    // FileListUrl builds a URL without a signature, so the public-read setting is what lets it be
    // fetched as it stands.
    uploaded = ops::UploadFileWithTries(*client, *file, key, "public-read", env_);
  }
  if (!uploaded.ok()) {
    log::Error("file list upload failed", {log::Err(uploaded.error())});
    return uploaded.error();
  }
  return FileListUrl(bucket, region, key);
}

// The operation keeps a reference to args, this function's own copy, so op must not outlive the
// call.
platform::Status RunDataFlowCreate(session::Session& session, CreateDataFlowTaskArgs args,
                                   std::ostream* json_out, progress::TerminalLine* line) {
  CreateDataFlowTaskOp op(session, args);
  op.SetJsonOutput(json_out);
  op.SetProgressLine(line);
  return op.Run();
}

}  // namespace kavrel::cmd
