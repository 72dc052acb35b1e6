#include "cli/completion.h"

#include "cli/command.h"

namespace kavrel::cli {

std::string GenBashCompletion(const Command& root, bool) { return "# " + root.name() + "\n"; }
std::string GenZshCompletion(const Command& root, bool) { return "# " + root.name() + "\n"; }
std::string GenFishCompletion(const Command& root, bool) { return "# " + root.name() + "\n"; }
std::string GenPowerShellCompletion(const Command& root, bool) {
  return "# " + root.name() + "\n";
}

}  // namespace kavrel::cli
