// Builders of remote-service clients from the process-wide configuration.
#pragma once

#include <memory>
#include <string>

#include "kavra/v20220519/client.h"
#include "platform/result.h"
#include "util/data.h"

namespace kavrel::util {

// A cloud API client for the region. Every occurrence of the word "region"
// in the configured endpoint is replaced by the region, and the substituted
// endpoint is stored back into config. Non-empty command-line credentials
// (Param()) override their configured counterparts for this client only.
// Never fails. Not safe to call from two threads at once (it writes config).
platform::Result<std::unique_ptr<kavra::v20220519::Client>> NewClient(Config& config,
                                                                      const std::string& region);

}  // namespace kavrel::util
