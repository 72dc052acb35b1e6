/*
 * Builds the `config` command with its init, set and show subcommands. Each subcommand is set up
 * in full and then moved into config, which owns it from there. The local pointer is null after
 * the move, so flags and handlers have to be added before AddCommand. The handlers of all three
 * are wrapped by WithSession around the same session.
 */
#include "cmd/root.h"

namespace kavrel::cmd {

std::unique_ptr<cli::Command> NewConfigCommand(session::Session& session) {
  auto config = std::make_unique<cli::Command>("config", "Init or edit config file",
                                               "Init or edit config file");
  // A bare `config` only gets the help handler, as the work is done by the subcommands.
  config->SetHandler(PrintOwnHelp);

  auto init = std::make_unique<cli::Command>(
      "init", "Used to generate the configuration file",
      "Used to generate the configuration file.\n\nFormat:\n    ./kavrel-cli config init [-c "
      "<config-file-path>]\n\nExample:\n    ./kavrel-cli config init");
  init->SetHandler(WithSession(session, ConfigInitHandler));
  config->AddCommand(std::move(init));

  auto set = std::make_unique<cli::Command>(
      "set", "Used to modify configuration items in the [base] group of the configuration file",
      "Used to modify configuration items in the [base] group of the configuration file.\n\n"
      "Format:\n    ./kavrel-cli config set [flags]\n\nExample:\n    ./kavrel-cli config set -t "
      "example-token");
  set->AddFlag("secret_id", 'i', cli::FlagType::kString, "Set secret id");
  set->AddFlag("secret_key", 'k', cli::FlagType::kString, "Set secret key");
  set->AddFlag("session_token", 't', cli::FlagType::kString, "Set session token");
  // The new values come in through the three flags alone, so no positional arguments are accepted.
  set->SetArgs(cli::ExactArgs(0));
  set->SetHandler(WithSession(session, ConfigSetHandler));
  config->AddCommand(std::move(set));

  auto show = std::make_unique<cli::Command>(
      "show", "Used to show configuration file",
      "Used to show configuration file.\n\nFormat:\n    ./kavrel-cli config show [-c "
      "<config-file-path>]\n\nExample:\n    ./kavrel-cli config show");
  show->SetHandler(WithSession(session, ConfigShowHandler));
  config->AddCommand(std::move(show));
  return config;
}

}  // namespace kavrel::cmd
