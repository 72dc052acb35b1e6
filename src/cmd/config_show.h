#pragma once

#include "platform/result.h"
#include "session/session.h"

namespace kavrel::cmd {

// `config show`: prints the path of the loaded file and its credentials,
// the secret key and session token masked.
platform::Status ShowConfig(session::Session& session);

}  // namespace kavrel::cmd
