#pragma once

#include <string>

#include "platform/result.h"
#include "session/session.h"

namespace kavrel::cmd {

// The values given to `config set`; "" leaves an item as it is, "@" empties it.
struct ConfigItemChanges {
  std::string secret_id;
  std::string secret_key;
  std::string session_token;
};

// `config set`: changes the given items of the loaded configuration and
// writes the whole base group back to the file start-up read. `usage` is the
// command's usage text, printed when nothing was given.
platform::Status SetConfigItems(session::Session& session, const ConfigItemChanges& changes,
                                const std::string& usage);

}  // namespace kavrel::cmd
