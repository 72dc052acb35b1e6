#pragma once

#include "platform/result.h"
#include "session/session.h"

namespace kavrel::cmd {

// `config init`: asks for a path and writes a fresh configuration file there,
// unless start-up has just created one in this run.
platform::Status RunConfigInit(session::Session& session);

}  // namespace kavrel::cmd
