#include "cmd/root.h"

#include <iostream>

#include "util/data.h"

namespace kavrel::cmd {

int PrintOwnHelp(cli::Command& cmd, const std::vector<std::string>&) {
  cmd.out() << cmd.HelpString();
  return 0;
}

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(
      "kavrel-cli", "Welcome to use kavrel-cli",
      "Welcome to use kavrel-cli, kavrel-cli is a very fast tool!");
  root->SetVersion("V0.1");
  root->SetHandler(PrintOwnHelp);
  root->AddPersistentFlag("config-path", 'c', cli::FlagType::kString,
                          "config file path(default is $HOME/.kavrel.yaml)");
  root->AddPersistentFlag("secret-id", 'i', cli::FlagType::kString, "config secretId");
  root->AddPersistentFlag("secret-key", 'k', cli::FlagType::kString, "config secretKey");
  root->AddPersistentFlag("token", 0, cli::FlagType::kString, "config sessionToken");
  root->MarkFlagFilename("config-path");

  root->AddCommand(NewConfigCommand());
  root->AddCommand(NewZubCommand());
  root->AddCommand(NewDataFlowCommand());
  root->AddDefaultCommands();

  cli::Command* top = root.get();
  root->AddStartupHook([top]() {
    util::ParamRecord& param = util::Param();
    param.SecretId = top->GetString("secret-id");
    param.SecretKey = top->GetString("secret-key");
    param.SessionToken = top->GetString("token");
    return StartupHook(top->GetString("config-path"));
  });
  return root;
}

int Execute(const std::vector<std::string>& args) {
  auto root = NewRootCommand();
  cli::Streams streams{std::cout, std::cerr};
  int status = root->Execute(args, streams);
  std::cout.flush();
  return status;
}

}  // namespace kavrel::cmd
