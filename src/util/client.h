// Builders of remote-service clients from the process-wide configuration.
// Each adds the secret key and session token it signs with, and its client
// every signature it makes, to the run's secrets (log::RunSecrets()), so
// that no echo of them reaches the log or the console.
#pragma once

#include <memory>
#include <string>

#include "kavra/v20220519/client.h"
#include "platform/result.h"
#include "util/data.h"
#include "zub/client.h"

namespace kavrel::util {

// A cloud API client for the region. Every occurrence of the word "region"
// in the configured endpoint is replaced by the region, and the substituted
// endpoint is stored back into config. Non-empty command-line credentials
// (Param()) override their configured counterparts for this client only.
// Never fails. Not safe to call from two threads at once (it writes config).
platform::Result<std::unique_ptr<kavra::v20220519::Client>> NewClient(Config& config,
                                                                      const std::string& region);

// An object storage client for the bucket in the region: the endpoint
// <bucket>.zub.<region>.<storage domain> over https (KAVREL_ZUB_SCHEME may
// choose http), signed with the configured credentials, which non-empty
// command-line credentials override as in NewClient. config is not changed.
// A bucket name or region with characters other than letters, digits and "-"
// leaves the endpoint unset, so every request fails the endpoint check and
// nothing is sent. Fails only for an unusable KAVREL_ZUB_SCHEME or
// KAVREL_ZUB_DOMAIN.
platform::Result<std::unique_ptr<zub::Client>> NewZUBClient(const Config& config,
                                                            const std::string& bucket,
                                                            const std::string& region);

}  // namespace kavrel::util
