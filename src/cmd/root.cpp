#include "cmd/root.h"

#include <iostream>

#include "util/config.h"
#include "util/data.h"

namespace kavrel::cmd {

int NotBuiltYet(cli::Command& cmd, const std::vector<std::string>&) {
  cmd.err() << "The command \"" << cmd.CommandPath() << "\" is not built yet.\n";
  return 1;
}

int PrintOwnHelp(cli::Command& cmd, const std::vector<std::string>&) {
  cmd.out() << cmd.HelpString();
  return 0;
}

namespace {

// Whether the running command is one of `completion <shell>`.
bool PrintsCompletionScript(const cli::Command& root) {
  const cli::Command* running = root.Running();
  return running != nullptr && running->parent() != nullptr &&
         running->parent()->name() == "completion" && running->parent()->parent() == &root;
}

}  // namespace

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
    if (PrintsCompletionScript(*top)) {
      // The script goes to standard output, often straight into a file:
      // never mix the first run's prompts into it.
      util::CfgFile() = top->GetString("config-path");
      return util::initConfig(util::FirstRun::kSkip);
    }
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
