#include "ops/staging.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "log/log.h"
#include "ops/internal/tries.h"
#include "platform/retry.h"
#include "zub/client.h"

namespace kavrel::ops {
namespace {

// An abort often follows Ctrl-C: a service that does not answer must not
// hold the program long.
constexpr std::chrono::nanoseconds kAbortTimeout = std::chrono::seconds(10);

using UploadCall = std::function<platform::Result<zub::UploadResult>(
    const platform::Context&, const zub::MultiUploadOptions&, zub::UploadLeftovers&)>;

// Up to 3 tries of `upload` with the staging options, each logged when it
// fails; `local_path` names the file in the log. The upload a failed try
// leaves open is aborted, or kept in `checkpoint` when there is one.
platform::Status UploadInTries(const zub::Client& client, const std::string& local_path,
                               const std::string& key, const std::string& acl,
                               const Environment& env, UploadCheckpoint* checkpoint,
                               const UploadCall& upload) {
  zub::MultiUploadOptions opt;
  opt.opt_ini.emplace();
  opt.opt_ini->acl_header_options.emplace();
  opt.opt_ini->acl_header_options->x_zub_acl = acl;
  // The listener rides on the put options, which add no header of their own.
  if (env.upload_listener) {
    opt.opt_ini->object_put_header_options.emplace().listener = env.upload_listener;
  }
  opt.thread_pool_size = 4;
  opt.part_size = env.upload_part_size;
  opt.check_point = false;
  opt.disable_checksum = false;
  bool kept = false;
  if (checkpoint != nullptr) {
    opt.upload_started = [checkpoint, &kept](const std::string& id) {
      kept = checkpoint->Remember(id);
    };
  }
  const platform::RetryOutcome outcome = platform::RunWithRetries(
      env.pause_context, *env.sleeper, internal::ContentTries(internal::kContentTries, env),
      [&](int) -> platform::Status {
        kept = false;
        if (checkpoint != nullptr) opt.resume_upload_id = checkpoint->upload_id();
        // No deadline: a large file may take as long as it needs. Each try
        // starts from the beginning of the file (or, with a checkpoint, from
        // the parts the service lacks).
        zub::UploadLeftovers left;
        auto uploaded = upload(env.pause_context, opt, left);
        if (!left.unused_upload_id.empty()) {
          AbortUnfinishedUpload(client, key, left.unused_upload_id, env);
        }
        if (uploaded.ok()) {
          if (checkpoint != nullptr) checkpoint->Forget();
          return platform::Status::Ok();
        }
        log::Error("upload object failed",
                   {log::String("zubKey", key), log::String("localPath", local_path),
                    log::String("zubReqId", internal::ReplyRequestId(uploaded.error())),
                    log::Err(uploaded.error())});
        if (!kept && !left.open_upload_id.empty()) {
          AbortUnfinishedUpload(client, key, left.open_upload_id, env);
        }
        return uploaded.error();
      });
  if (outcome.ok()) return platform::Status::Ok();
  if (outcome.pause_error) return *outcome.pause_error;
  return platform::Error("Upload object failed");
}

}  // namespace

void AbortUnfinishedUpload(const zub::Client& client, const std::string& key,
                           const std::string& upload_id, const Environment& env) {
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(),
                                                      std::min(env.try_timeout, kAbortTimeout));
  auto aborted = client.AbortMultipartUpload(ctx, key, upload_id);
  cancel();
  if (aborted.ok()) return;
  log::Warn("abort multipart upload failed",
            {log::String("zubKey", key), log::String("uploadId", upload_id),
             log::String("zubReqId", internal::ReplyRequestId(aborted.error())),
             log::Err(aborted.error())});
}

platform::Status UploadFileWithTries(const zub::Client& client, const std::string& local_path,
                                     const std::string& key, const std::string& acl,
                                     const Environment& env, UploadCheckpoint* checkpoint) {
  return UploadInTries(client, local_path, key, acl, env, checkpoint,
                       [&](const platform::Context& ctx, const zub::MultiUploadOptions& opt,
                           zub::UploadLeftovers& left) {
                         return client.UploadFile(ctx, key, local_path, opt, &left);
                       });
}

platform::Status UploadFileWithTries(const zub::Client& client,
                                     const std::shared_ptr<const zub::LocalFile>& file,
                                     const std::string& key, const std::string& acl,
                                     const Environment& env, UploadCheckpoint* checkpoint) {
  return UploadInTries(
      client, file->path(), key, acl, env, checkpoint,
      [&](const platform::Context& ctx, const zub::MultiUploadOptions& opt,
          zub::UploadLeftovers& left) { return client.UploadFile(ctx, key, file, opt, &left); });
}

}  // namespace kavrel::ops
