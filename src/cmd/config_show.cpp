#include "cmd/config_show.h"

#include "util/config.h"
#include "util/console.h"
#include "util/text.h"

namespace kavrel::cmd {

int showConfig() {
  std::ostream& out = *util::Io().out;
  const util::BaseCfg& base = util::GlobalConfig().Base;
  out << "Configuration file path:\n"
      << ' ' << util::ConfigFileUsed() << '\n'
      << "=======================\n"
      << "Basic Configuration Information:\n"
      << "  Secret ID: " << base.SecretID << '\n'
      << "  Secret Key: " << util::MaskSecret(base.SecretKey) << '\n'
      << "  Session Token: " << util::MaskSecret(base.SessionToken) << '\n'
      << std::flush;
  return 0;
}

}  // namespace kavrel::cmd
