#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "platform/result.h"
#include "session/session.h"

namespace kavrel::cmd {

// Builds the whole command tree of the program; every handler works with
// `session`, which start-up fills and which must outlive the tree.
std::unique_ptr<cli::Command> NewRootCommand(session::Session& session);

// Runs the command tree on the process arguments (without the program name)
// and returns the process exit status.
int Execute(session::Session& session, const std::vector<std::string>& args);

// Handler of the group commands: prints the command's help.
int PrintOwnHelp(cli::Command& cmd, const std::vector<std::string>& args);

// The start-up hook: takes the credential overrides and loads (or first
// creates) the configuration file into the session. Returns the exit status.
int StartUp(session::Session& session, const cli::Command& root);

// Leaf handlers that connect the tree to the operations.
using SessionHandler = platform::Status (*)(session::Session& session, cli::Command& cmd,
                                            const std::vector<std::string>& args);
platform::Status ConfigInitHandler(session::Session& session, cli::Command& cmd,
                                   const std::vector<std::string>& args);
platform::Status ConfigSetHandler(session::Session& session, cli::Command& cmd,
                                  const std::vector<std::string>& args);
platform::Status ConfigShowHandler(session::Session& session, cli::Command& cmd,
                                   const std::vector<std::string>& args);
platform::Status TaskStatusHandler(session::Session& session, cli::Command& cmd,
                                   const std::vector<std::string>& args);
platform::Status DataFlowCreateHandler(session::Session& session, cli::Command& cmd,
                                       const std::vector<std::string>& args);
platform::Status DataFlowCreateAndWaitFinishHandler(session::Session& session, cli::Command& cmd,
                                                    const std::vector<std::string>& args);
platform::Status ZubLsHandler(session::Session& session, cli::Command& cmd,
                              const std::vector<std::string>& args);

// A handler of the tree that runs `handler` with the session and ends
// through Finish.
cli::Command::Handler WithSession(session::Session& session, SessionHandler handler);

// Sub-trees, each declared in its own unit.
std::unique_ptr<cli::Command> NewConfigCommand(session::Session& session);
std::unique_ptr<cli::Command> NewZubCommand(session::Session& session);
std::unique_ptr<cli::Command> NewDataFlowCommand(session::Session& session);

}  // namespace kavrel::cmd
