/*
 * Turns HEAD requests into yes-or-no answers, with a not-found error read as no. BucketExists asks
 * once and passes other errors on unchanged; ObjectExists runs its request through RunWithRetries
 * and sorts the outcome afterwards.
 */
#include "ops/existence.h"

#include "log/log.h"
#include "ops/internal/tries.h"
#include "platform/retry.h"
#include "zub/client.h"

namespace kavrel::ops {

platform::Result<bool> BucketExists(const zub::Client& client, const Environment& env) {
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), env.try_timeout);
  auto head = client.HeadBucket(ctx);
  cancel();
  if (head.ok()) return true;
  if (head.error().kind() == platform::ErrorKind::kNotFound) return false;
  return head.error();
}

platform::Result<bool> ObjectExists(const zub::Client& client, const std::string& key,
                                    const Environment& env) {
  // A reply saying the key is absent ends the tries at once.
  platform::RetryPolicy policy = internal::ContentTries(internal::kContentTries, env);
  policy.RetryIf(
      [](const platform::Error& error) { return error.kind() != platform::ErrorKind::kNotFound; });
  const platform::RetryOutcome outcome = platform::RunWithRetries(
      env.pause_context, *env.sleeper, policy, [&](int) -> platform::Status {
        // Built afresh from the background context, so a slow try takes nothing from the next
        // one's time. Cancelling env.pause_context therefore shortens the pauses but not a request
        // in flight.
        auto [ctx, cancel] =
            platform::Context::WithTimeout(platform::Context::Background(), env.try_timeout);
        auto head = client.HeadObject(ctx, key);
        cancel();
        if (head.ok()) return platform::Status::Ok();
        // Returned ahead of the log call, since absence is an answer and not a failure to report.
        if (head.error().kind() == platform::ErrorKind::kNotFound) return head.error();
        log::Error("head object failed",
                   {log::String("zubKey", key),
                    log::String("zubReqId", internal::ReplyRequestId(head.error())),
                    log::Err(head.error())});
        return head.error();
      });
  if (outcome.ok()) return true;
  if (outcome.error->kind() == platform::ErrorKind::kNotFound) return false;
  if (outcome.pause_error) return *outcome.pause_error;
  // Names only the key; the cause of each failed try is in the log.
  return platform::Error("head zub key failed, zubKey: " + key);
}

}  // namespace kavrel::ops
