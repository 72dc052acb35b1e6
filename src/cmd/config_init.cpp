#include "cmd/config_init.h"

namespace kavrel::cmd {

platform::Status RunConfigInit(session::Session& session) {
  // Start-up already walked the user through creating the file; asking twice
  // in one run would only confuse.
  if (session.loaded.created_this_run) return platform::Status::Ok();
  return config::CreateConfigFile(session.console, true, session.loaded.document);
}

}  // namespace kavrel::cmd
