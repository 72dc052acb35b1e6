/*
 * Prints the path and credentials that the session already holds, without reading the file again.
 * The secret ID is shown in full, while the secret key and session token go through MaskSecret
 * before they reach the stream.
 */
#include "cmd/config_show.h"

#include "config/text.h"

namespace kavrel::cmd {

platform::Status ShowConfig(session::Session& session) {
  const config::BaseConfig& base = session.loaded.config.base;
  *session.console.out << "Configuration file path:\n"
                       << ' ' << session.loaded.path << '\n'
                       << "=======================\n"
                       << "Basic Configuration Information:\n"
                       << "  Secret ID: " << base.secret_id << '\n'
                       << "  Secret Key: " << config::MaskSecret(base.secret_key) << '\n'
                       << "  Session Token: " << config::MaskSecret(base.session_token) << '\n'
                       << std::flush;
  return platform::Status::Ok();
}

}  // namespace kavrel::cmd
