// The client factories of a session: remote-service clients built from its
// loaded configuration, its command-line credential overrides and its
// transport. Each adds the secret key and session token it signs with, and
// its client every signature it makes, to the session's secrets, so that no
// echo of them reaches the log or the console. The session is not changed
// otherwise.
#pragma once

#include <memory>
#include <string>

#include "kavra/v20220519/client.h"
#include "platform/result.h"
#include "session/session.h"
#include "zub/client.h"

namespace kavrel::session {

// The configured cloud API endpoint for the region: every occurrence of the
// word "region" replaced by the region.
std::string ApiEndpointFor(const config::BaseConfig& base, const std::string& region);

// A cloud API client for the region, on ApiEndpointFor(region) with the
// configured scheme. Non-empty command-line credentials override their
// configured counterparts for this client only. Never fails.
platform::Result<std::unique_ptr<kavra::v20220519::Client>> NewApiClient(const Session& session,
                                                                         const std::string& region);

// An object storage client for the bucket in the region: the endpoint
// <bucket>.zub.<region>.<storage domain> over https (KAVREL_ZUB_SCHEME may
// choose http), signed with the configured credentials, which non-empty
// command-line credentials override as in NewApiClient. A bucket name or
// region with characters other than letters, digits and "-" leaves the
// endpoint unset, so every request fails the endpoint check and nothing is
// sent. Fails only for an unusable KAVREL_ZUB_SCHEME or KAVREL_ZUB_DOMAIN.
platform::Result<std::unique_ptr<zub::Client>> NewStorageClient(const Session& session,
                                                                const std::string& bucket,
                                                                const std::string& region);

}  // namespace kavrel::session
