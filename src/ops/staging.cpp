#include "ops/staging.h"

#include <functional>

#include "log/log.h"
#include "ops/internal/tries.h"
#include "platform/retry.h"
#include "zub/client.h"

namespace kavrel::ops {
namespace {

using UploadCall =
    std::function<platform::Result<zub::UploadResult>(const zub::MultiUploadOptions&)>;

// Up to 3 tries of `upload` with the staging options, each logged when it
// fails; `local_path` names the file in the log.
platform::Status UploadInTries(const std::string& local_path, const std::string& key,
                               const std::string& acl, const Environment& env,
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
  const platform::RetryOutcome outcome = platform::RunWithRetries(
      env.pause_context, *env.sleeper, internal::ContentTries(internal::kContentTries, env),
      [&](int) -> platform::Status {
        // No deadline: a large file may take as long as it needs. Each try
        // starts from the beginning of the file.
        auto uploaded = upload(opt);
        if (uploaded.ok()) return platform::Status::Ok();
        log::Error("upload object failed",
                   {log::String("zubKey", key), log::String("localPath", local_path),
                    log::String("zubReqId", internal::ReplyRequestId(uploaded.error())),
                    log::Err(uploaded.error())});
        return uploaded.error();
      });
  if (outcome.ok()) return platform::Status::Ok();
  if (outcome.pause_error) return *outcome.pause_error;
  return platform::Error("Upload object failed");
}

}  // namespace

platform::Status UploadFileWithTries(const zub::Client& client, const std::string& local_path,
                                     const std::string& key, const std::string& acl,
                                     const Environment& env) {
  return UploadInTries(local_path, key, acl, env, [&](const zub::MultiUploadOptions& opt) {
    return client.UploadFile(platform::Context::Background(), key, local_path, opt);
  });
}

platform::Status UploadFileWithTries(const zub::Client& client,
                                     const std::shared_ptr<const zub::LocalFile>& file,
                                     const std::string& key, const std::string& acl,
                                     const Environment& env) {
  return UploadInTries(file->path(), key, acl, env, [&](const zub::MultiUploadOptions& opt) {
    return client.UploadFile(platform::Context::Background(), key, file, opt);
  });
}

}  // namespace kavrel::ops
