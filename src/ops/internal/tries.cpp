#include "ops/internal/tries.h"

namespace kavrel::ops::internal {

platform::RetryPolicy ContentTries(int tries, const Environment& env) {
  platform::RetryPolicy policy(tries);
  policy.WithPause(env.retry_pause).PauseAfterLastAttempt();
  return policy;
}

std::string ReplyRequestId(const zub::CallResult& call) {
  return call.resp ? call.resp->Header().Value("x-zub-request-id") : std::string();
}

}  // namespace kavrel::ops::internal
