/*
 * Builds the command tree, prepares the session and runs the command. The startup hook copies
 * credential flags into the session and loads the configuration that handlers rely on. WithSession
 * adapts a handler returning a Status to the tree's integer exit status by passing the result
 * through Finish. The tree holds references to the session, so the session must outlive it.
 */
#include "cmd/root.h"

#include "cmd/finish.h"
#include "config/config_file.h"

namespace kavrel::cmd {

int PrintOwnHelp(cli::Command& cmd, const std::vector<std::string>&) {
  cmd.out() << cmd.HelpString();
  return 0;
}

namespace {

// Whether the running command is one of `completion <shell>`.
bool PrintsCompletionScript(const cli::Command& root) {
  // For `completion bash`, the running command is `bash`, its parent `completion` and its
  // grandparent the root. Checking the grandparent keeps a `completion` command deeper in the tree
  // from matching.
  const cli::Command* running = root.Running();
  return running != nullptr && running->parent() != nullptr &&
         running->parent()->name() == "completion" && running->parent()->parent() == &root;
}

}  // namespace

int StartUp(session::Session& session, const cli::Command& root) {
  session.overrides.secret_id = root.GetString("secret-id");
  session.overrides.secret_key = root.GetString("secret-key");
  session.overrides.session_token = root.GetString("token");
  // The script of `completion` goes to standard output, often straight into
  // a file: never mix the first run's prompts into it.
  const config::FirstRun first_run =
      PrintsCompletionScript(root) ? config::FirstRun::kSkip : config::FirstRun::kCreate;
  auto loaded = config::LoadConfig(session.console, root.GetString("config-path"), first_run);
  // A failed load is shown here and its status of 1 returned; session.loaded is then left
  // untouched.
  if (!loaded.ok()) return Finish(session.console, loaded.error());
  session.loaded = std::move(loaded).value();
  return 0;
}

cli::Command::Handler WithSession(session::Session& session, SessionHandler handler) {
  // The session is captured by reference, so the handler sees what StartUp stored after the tree
  // was built. `handler` is a plain function pointer and is copied.
  return [&session, handler](cli::Command& cmd, const std::vector<std::string>& args) {
    return Finish(session.console, handler(session, cmd, args));
  };
}

std::unique_ptr<cli::Command> NewRootCommand(session::Session& session) {
  auto root =
      std::make_unique<cli::Command>("kavrel-cli", "Welcome to use kavrel-cli",
                                     "Welcome to use kavrel-cli, kavrel-cli is a very fast tool!");
  root->SetVersion("V0.1");
  root->SetHandler(PrintOwnHelp);
  root->AddPersistentFlag("config-path", 'c', cli::FlagType::kString,
                          "config file path(default is $HOME/.kavrel.yaml)");
  root->AddPersistentFlag("secret-id", 'i', cli::FlagType::kString, "config secretId");
  root->AddPersistentFlag("secret-key", 'k', cli::FlagType::kString, "config secretKey");
  root->AddPersistentFlag("token", 0, cli::FlagType::kString, "config sessionToken");
  root->MarkFlagFilename("config-path");

  root->AddCommand(NewConfigCommand(session));
  root->AddCommand(NewZubCommand(session));
  root->AddCommand(NewDataFlowCommand(session));
  root->AddDefaultCommands();

  // The hook gets a raw pointer because `root` is moved out on return. The command object stays at
  // the same address, and the hook belongs to that object, so the pointer lasts as long as the
  // hook.
  const cli::Command* top = root.get();
  root->AddStartupHook([&session, top]() { return StartUp(session, *top); });
  return root;
}

int Execute(session::Session& session, const std::vector<std::string>& args) {
  auto root = NewRootCommand(session);
  // Bound to the console's streams as they are now; a handler that later swaps session.console.out
  // does not change these.
  cli::Streams streams{*session.console.out, *session.console.err};
  int status = root->Execute(args, streams);
  session.console.out->flush();
  return status;
}

}  // namespace kavrel::cmd
