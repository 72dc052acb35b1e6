#include "cmd/config_set.h"

#include "util/config.h"
#include "util/console.h"

namespace kavrel::cmd {

int setConfigItem(const std::string& secretId, const std::string& secretKey,
                  const std::string& sessionToken, const std::string& usage) {
  util::Console& io = util::Io();
  util::BaseCfg& base = util::GlobalConfig().Base;
  const auto apply = [](const std::string& flag, std::string& field) {
    if (flag.empty()) return;
    if (flag == "@") {
      field.clear();
    } else {
      field = flag;
    }
  };
  apply(secretId, base.SecretID);
  apply(secretKey, base.SecretKey);
  apply(sessionToken, base.SessionToken);
  if (secretId.empty() && secretKey.empty() && sessionToken.empty()) {
    *io.out << "[fatal]Enter at least one configuration item to be modified!\n"
            << usage << '\n'
            << std::flush;
    return 1;
  }

  util::PutBase(util::LoadedDocument(), base);
  if (auto written = util::WriteConfigFile(util::ConfigFileUsed(), util::LoadedDocument());
      !written.ok()) {
    *io.out << written.error().Message() << '\n' << std::flush;
    return 1;
  }
  *io.out << "Modify successfully!\n" << std::flush;
  return 0;
}

}  // namespace kavrel::cmd
