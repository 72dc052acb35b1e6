#pragma once

#include <string>

namespace kavrel::cmd {

// `config set`: changes the given items of the loaded configuration ("@"
// empties one) and writes the whole base group back to the file start-up
// read. `usage` is the command's usage text, printed when nothing was given.
// Returns the exit status.
int setConfigItem(const std::string& secretId, const std::string& secretKey,
                  const std::string& sessionToken, const std::string& usage);

}  // namespace kavrel::cmd
