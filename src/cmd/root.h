#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace kavrel::cmd {

// Builds the whole command tree of the program.
std::unique_ptr<cli::Command> NewRootCommand();

// Runs the command tree on the process arguments (without the program name)
// and returns the process exit status.
int Execute(const std::vector<std::string>& args);

// Handler of the leaf commands whose bodies come later: says so and fails.
int NotBuiltYet(cli::Command& cmd, const std::vector<std::string>& args);

// Handler of the group commands: prints the command's help.
int PrintOwnHelp(cli::Command& cmd, const std::vector<std::string>& args);

// The start-up hook: loads (or first creates) the configuration file; the
// argument is the --config-path value. Returns 0 or the exit status.
int StartupHook(const std::string& config_path);

// Leaf handlers that connect the tree to the operations.
int ConfigInitHandler(cli::Command& cmd, const std::vector<std::string>& args);
int ConfigSetHandler(cli::Command& cmd, const std::vector<std::string>& args);
int ConfigShowHandler(cli::Command& cmd, const std::vector<std::string>& args);
int TaskStatusHandler(cli::Command& cmd, const std::vector<std::string>& args);
int DataFlowCreateHandler(cli::Command& cmd, const std::vector<std::string>& args);
int DataFlowCreateAndWaitFinishHandler(cli::Command& cmd, const std::vector<std::string>& args);
int ZubLsHandler(cli::Command& cmd, const std::vector<std::string>& args);

// Sub-trees, each declared in its own unit.
std::unique_ptr<cli::Command> NewConfigCommand();
std::unique_ptr<cli::Command> NewZubCommand();
std::unique_ptr<cli::Command> NewDataFlowCommand();

}  // namespace kavrel::cmd
