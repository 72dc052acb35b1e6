#include "cmd/data_flow_create.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "kavrel/build_settings.h"
#include "log/log.h"
#include "util/client.h"
#include "util/data.h"

namespace kavrel::cmd {
namespace {

constexpr std::string_view kFileListDir = ".qrm_file_lists";

// Letters, digits and -_.~!'()* stay, and so does "/"; every other byte
// becomes %XX.
std::string EscapeKeyPath(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        std::string_view("-_.~!'()*/").find(static_cast<char>(c)) !=
                                    std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The storage domain in staged-list URLs.
std::string_view PrimaryZubDomain() { return build::kZubDomain; }

bool HasIds(const CreateDataFlowTaskOp::Reply* reply) {
  return reply != nullptr && reply->Response && reply->Response->TaskId &&
         reply->Response->RequestId;
}

}  // namespace

CreateDataFlowTaskOp::CreateDataFlowTaskOp(util::CreateDataFlowTaskArgs& args)
    : args_(args), out_(&std::cout), clock_(platform::SystemClock()) {}

int CreateDataFlowTaskOp::Run() {
  auto reply = CreateDataFlowTask();
  if (!reply.ok()) {
    *out_ << reply.error().Message() << "\n";
    out_->flush();
    return 1;
  }
  return printCreateDataRepositoryTaskLog(reply->get()) ? 0 : 1;
}

platform::Result<std::unique_ptr<CreateDataFlowTaskOp::Reply>>
CreateDataFlowTaskOp::CreateDataFlowTask() {
  log::Info("start to create data flow task", {log::Any("args", util::ToLogValue(args_))});
  KAVREL_ASSIGN_OR_RETURN(auto client, util::NewClient(util::GlobalConfig(), args_.Region));
  KAVREL_ASSIGN_OR_RETURN(std::string text_location, buildFileListUrl());

  auto request = kavra::v20220519::NewCreateDataRepositoryTaskRequest();
  request->TaskType = args_.TaskType;
  request->Bucket = args_.Bucket;
  request->FileSystemId = args_.FileSystemId;
  request->TaskPath = args_.TaskPath;
  request->TaskName = args_.TaskName;
  request->TextLocation = std::move(text_location);
  // RepositoryType stays absent.
  auto result = client->CreateDataRepositoryTask(request.get());
  if (!result.status.ok()) return result.status.error();
  return std::move(result.response);
}

bool CreateDataFlowTaskOp::printCreateDataRepositoryTaskLog(const Reply* reply) {
  const bool ok = HasIds(reply);
  if (ok) {
    const auto& r = *reply->Response;
    *out_ << fmt::format(
        "\nCreate data repository task successfully!\n=======================\n"
        "  Task ID: {}\n  Task Request ID: {}\n\n",
        *r.TaskId, *r.RequestId);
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
                     EscapeKeyPath(key));
}

platform::Result<std::string> CreateDataFlowTaskOp::stageLocalFileList() {
  return platform::Error("local file lists are not supported yet");
}

int RunDataFlowCreate(util::CreateDataFlowTaskArgs args) {
  CreateDataFlowTaskOp op(args);
  return op.Run();
}

}  // namespace kavrel::cmd
