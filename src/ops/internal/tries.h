// The tries shared by the bucket content operations.
#pragma once

#include <string>

#include "ops/environment.h"
#include "platform/retry.h"
#include "zub/client.h"

namespace kavrel::ops::internal {

// Tries of a list page, an object probe and a file upload.
inline constexpr int kContentTries = 3;

// The tries of a bucket content operation: `tries` of them, env.retry_pause
// after each failed one (the last too), a pause cut short by
// env.pause_context ending them.
platform::RetryPolicy ContentTries(int tries, const Environment& env);

// The request id of a failed try's reply; empty without a reply.
std::string ReplyRequestId(const platform::Error& error);

}  // namespace kavrel::ops::internal
