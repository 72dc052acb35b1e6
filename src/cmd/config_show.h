#pragma once

namespace kavrel::cmd {

// `config show`: prints the path of the loaded file and its credentials,
// the secret key and session token masked. Returns the exit status.
int showConfig();

}  // namespace kavrel::cmd
