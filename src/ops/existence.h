// Probes of whether a bucket or an object exists.
#pragma once

#include <string>

#include "ops/environment.h"
#include "platform/result.h"
#include "zub/client.h"

namespace kavrel::ops {

// Whether the client's bucket exists: true when the probe succeeds, false
// without error when it is answered with 404, false and the error otherwise.
// The probe runs under env.try_timeout.
platform::Result<bool> BucketExists(const zub::Client& client, const Environment& env = {});

// Whether an object exists, with up to 3 tries of a HEAD under their own
// deadline. Only a 404 reply reads as absence; every other failure is logged
// ("head object failed") and tried again, and after the third the error is
// "head zub key failed, zubKey: <key>".
platform::Result<bool> ObjectExists(const zub::Client& client, const std::string& key,
                                    const Environment& env = {});

}  // namespace kavrel::ops
