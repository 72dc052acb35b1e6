#include "ops/existence.h"

#include "log/log.h"
#include "ops/internal/tries.h"
#include "platform/retry.h"
#include "zub/bucket.h"
#include "zub/object.h"

namespace kavrel::ops {

platform::Result<bool> BucketExists(const zub::Client& client, const Environment& env) {
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), env.try_timeout);
  zub::ExistResult exist = client.Bucket->IsExist(ctx);
  cancel();
  if (exist.err) return *exist.err;
  return exist.exists;
}

platform::Result<bool> ObjectExists(const zub::Client& client, const std::string& key,
                                    const Environment& env) {
  // A reply saying the key is absent ends the tries at once.
  platform::RetryPolicy policy = internal::ContentTries(internal::kContentTries, env);
  policy.RetryIf(
      [](const platform::Error& error) { return error.kind() != platform::ErrorKind::kNotFound; });
  const platform::RetryOutcome outcome = platform::RunWithRetries(
      env.pause_context, *env.sleeper, policy, [&](int) -> platform::Status {
        auto [ctx, cancel] =
            platform::Context::WithTimeout(platform::Context::Background(), env.try_timeout);
        zub::CallResult call = client.Object->Head(ctx, key, nullptr);
        cancel();
        if (call.ok() && call.resp) return platform::Status::Ok();
        if (call.err && call.err->kind() == platform::ErrorKind::kNotFound) return *call.err;
        log::Error("head object failed", {log::String("zubKey", key),
                                          log::String("zubReqId", internal::ReplyRequestId(call)),
                                          call.err ? log::Err(*call.err) : log::Skip()});
        return call.err ? *call.err : platform::Error("head object: no reply");
      });
  if (outcome.ok()) return true;
  if (outcome.error->kind() == platform::ErrorKind::kNotFound) return false;
  if (outcome.pause_error) return *outcome.pause_error;
  return platform::Error("head zub key failed, zubKey: " + key);
}

}  // namespace kavrel::ops
