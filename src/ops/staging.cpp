#include "ops/staging.h"

#include <functional>

#include "log/log.h"
#include "ops/internal/tries.h"
#include "platform/retry.h"
#include "zub/object.h"
#include "zub/upload.h"

namespace kavrel::ops {
namespace {

using UploadCall = std::function<zub::CallResult(const zub::MultiUploadOptions&,
                                                 zub::CompleteMultipartUploadResult&)>;

// Up to 3 tries of `upload` with the staging options, each logged when it
// fails; `local_path` names the file in the log.
platform::Status UploadInTries(const std::string& local_path, const std::string& key,
                               const std::string& acl, const Environment& env,
                               const UploadCall& upload) {
  zub::MultiUploadOptions opt;
  opt.OptIni.emplace();
  opt.OptIni->ACLHeaderOptions.emplace();
  opt.OptIni->ACLHeaderOptions->XZubACL = acl;
  opt.ThreadPoolSize = 4;
  opt.PartSize = env.upload_part_size;
  opt.CheckPoint = false;
  opt.DisableChecksum = false;
  const platform::RetryOutcome outcome = platform::RunWithRetries(
      env.pause_context, *env.sleeper, internal::ContentTries(internal::kContentTries, env),
      [&](int) -> platform::Status {
        zub::CompleteMultipartUploadResult result;
        // No deadline: a large file may take as long as it needs. Each try
        // starts from the beginning of the file.
        zub::CallResult call = upload(opt, result);
        if (call.ok() && call.resp) return platform::Status::Ok();
        log::Error("upload object failed",
                   {log::String("zubKey", key), log::String("localPath", local_path),
                    log::String("zubReqId", internal::ReplyRequestId(call)),
                    call.err ? log::Err(*call.err) : log::Skip()});
        return call.err ? *call.err : platform::Error("upload object: no reply");
      });
  if (outcome.ok()) return platform::Status::Ok();
  if (outcome.pause_error) return *outcome.pause_error;
  return platform::Error("Upload object failed");
}

}  // namespace

platform::Status UploadFileWithTries(const zub::Client& client, const std::string& local_path,
                                     const std::string& key, const std::string& acl,
                                     const Environment& env) {
  return UploadInTries(
      local_path, key, acl, env,
      [&](const zub::MultiUploadOptions& opt, zub::CompleteMultipartUploadResult& result) {
        return client.Object->Upload(platform::Context::Background(), key, local_path, &opt,
                                     result);
      });
}

platform::Status UploadFileWithTries(const zub::Client& client,
                                     const std::shared_ptr<const zub::LocalFile>& file,
                                     const std::string& key, const std::string& acl,
                                     const Environment& env) {
  return UploadInTries(
      file->path(), key, acl, env,
      [&](const zub::MultiUploadOptions& opt, zub::CompleteMultipartUploadResult& result) {
        return client.Object->Upload(platform::Context::Background(), key, file, &opt, result);
      });
}

}  // namespace kavrel::ops
