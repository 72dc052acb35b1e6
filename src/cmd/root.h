#pragma once

#include <string>
#include <vector>

namespace kavrel::cmd {

// Runs the command tree on the process arguments (without the program name)
// and returns the process exit status.
int Execute(const std::vector<std::string>& args);

}  // namespace kavrel::cmd
