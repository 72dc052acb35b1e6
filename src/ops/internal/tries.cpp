/*
 * Builds the retry policy for content operations and reads the request id from a failed try's
 * error, giving an empty string without a reply.
 */
#include "ops/internal/tries.h"

namespace kavrel::ops::internal {

platform::RetryPolicy ContentTries(int tries, const Environment& env) {
  platform::RetryPolicy policy(tries);
  policy.WithPause(env.retry_pause).PauseAfterLastAttempt();
  return policy;
}

std::string ReplyRequestId(const platform::Error& error) {
  const zub::Reply* reply = zub::ReplyOf(error);
  return reply != nullptr ? reply->RequestId() : std::string();
}

}  // namespace kavrel::ops::internal
