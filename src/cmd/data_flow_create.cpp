#include "cmd/data_flow_create.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "log/log.h"
#include "util/client.h"
#include "util/console.h"
#include "util/data.h"
#include "util/paths.h"
#include "util/zub_util.h"
#include "zub/settings.h"
#include "zub/upload_parts.h"
#include "zub/url.h"

namespace kavrel::cmd {
namespace {

constexpr std::string_view kFileListDir = ".qrm_file_lists";

// The storage domain in staged-list URLs.
std::string PrimaryZubDomain() { return zub::domains().primary; }

// The path made absolute against the current directory and cleaned.
platform::Result<std::string> AbsolutePath(const std::string& path) {
  if (path.starts_with("/")) return util::CleanPath(path);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return platform::Error("getwd: " + ec.message());
  return util::JoinPath(cwd.string(), path);
}

// A local file list that cannot be staged at all (missing, unreadable, or
// not a regular file). It is found before any request and, unlike the
// failures of the requests, reported on standard error.
class FileListRefused final : public platform::ErrorPayload {
 public:
  explicit FileListRefused(std::string cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "cannot use the file list: " + cause_; }

 private:
  std::string cause_;
};

bool HasIds(const CreateDataFlowTaskOp::Reply* reply) {
  return reply != nullptr && reply->response && reply->response->task_id &&
         reply->response->request_id;
}

}  // namespace

CreateDataFlowTaskOp::CreateDataFlowTaskOp(util::CreateDataFlowTaskArgs& args)
    : args_(args), out_(&std::cout), err_(&std::cerr), clock_(platform::SystemClock()) {}

int CreateDataFlowTaskOp::Run() {
  auto reply = CreateDataFlowTask();
  if (!reply.ok()) return ReportFailure(reply.error());
  return printCreateDataRepositoryTaskLog(reply->get()) ? 0 : 1;
}

int CreateDataFlowTaskOp::ReportFailure(const platform::Error& error) {
  if (error.Is<FileListRefused>()) {
    *err_ << "Error: " << error.Message() << "\n";
    err_->flush();
  } else {
    *out_ << util::ConsoleSafe(error.Message()) << "\n";
    out_->flush();
  }
  return 1;
}

platform::Result<std::unique_ptr<CreateDataFlowTaskOp::Reply>>
CreateDataFlowTaskOp::CreateDataFlowTask() {
  log::Info("start to create data flow task", {log::Any("args", util::ToLogValue(args_))});
  KAVREL_ASSIGN_OR_RETURN(auto client, util::NewClient(util::GlobalConfig(), args_.Region));
  if (timeout_) client->WithRequestTimeout(*timeout_);
  KAVREL_ASSIGN_OR_RETURN(std::string text_location, buildFileListUrl());

  auto request = kavra::v20220519::NewCreateDataRepositoryTaskRequest();
  request->task_type = args_.TaskType;
  request->bucket = args_.Bucket;
  request->file_system_id = args_.FileSystemId;
  request->task_path = args_.TaskPath;
  request->task_name = args_.TaskName;
  request->text_location = std::move(text_location);
  // RepositoryType stays absent.
  auto result = client->CreateDataRepositoryTask(request.get());
  if (!result.status.ok()) return result.status.error();
  return std::move(result.response);
}

bool CreateDataFlowTaskOp::printCreateDataRepositoryTaskLog(const Reply* reply) {
  const bool ok = HasIds(reply);
  if (ok) {
    const auto& r = *reply->response;
    *out_ << fmt::format(
        "\nCreate data repository task successfully!\n=======================\n"
        "  Task ID: {}\n  Task Request ID: {}\n\n",
        util::ConsoleSafe(*r.task_id), util::ConsoleSafe(*r.request_id));
  } else {
    *out_ << "\nCreate data repository task failed!\n"
          << "\nCreate data repository taskId or taskRequestId is Empty!\n";
  }
  out_->flush();
  return ok;
}

platform::Result<std::string> CreateDataFlowTaskOp::buildFileListUrl() {
  const std::string& list = args_.FileList;
  if (list.empty()) return std::string();
  if (list.starts_with("http://") || list.starts_with("https://")) return list;
  if (args_.FileListBucket.empty() || args_.FileListRegion.empty()) {
    return platform::Error(
        "file-list-bucket and file-list-region should be specified when a local file-list is "
        "used");
  }
  return stageLocalFileList();
}

std::string FileListKey(std::int64_t unix_nanos, std::string_view abs) {
  std::string key = fmt::format("{}/QFL_{}_", kFileListDir, unix_nanos);
  const std::size_t start = key.size();
  key.append(abs);
  std::replace(key.begin() + static_cast<std::ptrdiff_t>(start), key.end(), '/', '_');
  return key;
}

std::string FileListUrl(std::string_view bucket, std::string_view region, std::string_view key) {
  return fmt::format("http://{}.zub.{}.{}/{}", bucket, region, PrimaryZubDomain(),
                     zub::encodeURIComponent(key, "/"));
}

platform::Result<std::string> CreateDataFlowTaskOp::stageLocalFileList() {
  const std::string& bucket = args_.FileListBucket;
  const std::string& region = args_.FileListRegion;
  // Opened once, before any request: the size, the checksum and every byte
  // sent come from this descriptor.
  auto file = zub::LocalFile::Open(args_.FileList);
  if (!file.ok()) {
    log::Error("file list refused",
               {log::String("localPath", args_.FileList), log::Err(file.error())});
    return platform::Error::Make<FileListRefused>(file.error().Message());
  }
  KAVREL_ASSIGN_OR_RETURN(auto client, util::NewZUBClient(util::GlobalConfig(), bucket, region));

  auto exists = util::JudgeBucketExist(*client, hooks_);
  if (!exists.ok()) {
    const std::string text = "head bucket failed: " + exists.error().Message();
    *out_ << util::ConsoleSafe(text) << "\n";
    out_->flush();
    return platform::Error(text);
  }
  if (!*exists) {
    return platform::Error(fmt::format("bucket {} for file-list not exist in {}", bucket, region));
  }
  log::Info("head bucket succ",
            {log::String("FileListBucket", bucket), log::String("FileListRegion", region)});

  KAVREL_ASSIGN_OR_RETURN(const std::string abs, AbsolutePath(args_.FileList));
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
          .count();
  const std::string key = FileListKey(nanos, abs);

  auto found = util::JudgeObjectExist(*client, key, hooks_);
  if (!found.ok()) {
    log::Error("check file list failed", {log::Err(found.error())});
    return platform::Error("check file list failed: " + found.error().Message());
  }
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
  if (auto uploaded = util::UploadLocalToZub(*client, *file, key, "public-read", hooks_);
      !uploaded.ok()) {
    log::Error("file list upload failed", {log::Err(uploaded.error())});
    return uploaded.error();
  }
  return FileListUrl(bucket, region, key);
}

int RunDataFlowCreate(util::CreateDataFlowTaskArgs args) {
  CreateDataFlowTaskOp op(args);
  return op.Run();
}

}  // namespace kavrel::cmd
