#include "cmd/config_init.h"

#include "util/config.h"

namespace kavrel::cmd {

int RunConfigInit() {
  // Start-up already walked the user through creating the file; asking twice
  // in one run would only confuse.
  if (util::CmdCnt() > 0) return 0;
  return util::initConfigFile(true);
}

}  // namespace kavrel::cmd
