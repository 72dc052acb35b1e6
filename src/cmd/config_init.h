#pragma once

namespace kavrel::cmd {

// `config init`: asks for a path and writes a fresh configuration file there,
// unless start-up has just created one in this run. Returns the exit status.
int RunConfigInit();

}  // namespace kavrel::cmd
