// Shell completion scripts. They are static: every command and flag of the
// tree is written into the script, so completing never runs the program.
#pragma once

#include <string>

namespace kavrel::cli {

class Command;

std::string GenBashCompletion(const Command& root, bool descriptions);
std::string GenZshCompletion(const Command& root, bool descriptions);
std::string GenFishCompletion(const Command& root, bool descriptions);
std::string GenPowerShellCompletion(const Command& root, bool descriptions);

}  // namespace kavrel::cli
