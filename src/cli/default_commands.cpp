// The parser's own commands: `help [command]` and `completion <shell>`.
#include <ostream>

#include <fmt/format.h>

#include "cli/command.h"
#include "cli/completion.h"

namespace kavrel::cli {

namespace {

// `completion <shell>`: one subcommand per shell, each printing its script.
std::unique_ptr<Command> MakeCompletionCommand(const std::string& root) {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                  "See each sub-command's help for details on how to use the generated script.\n"
                  "The scripts hold the whole command tree: completing never runs {}.",
                  root, root));
  completion->SetArgs(NoArgs());
  completion->SetHandler([](Command& self, const std::vector<std::string>&) {
    self.out() << self.HelpString();
    return 0;
  });

  // Each row becomes one subcommand: its name, the generator it runs, and a fmt template in which
  // {root} stands for the program's name.
  struct Shell {
    const char* name;
    std::string (*gen)(const Command&, bool);
    const char* how;
  };
  // These strings go through fmt, so literal braces are doubled: `${{fpath[1]}}` comes out as
  // `${fpath[1]}`.
  const Shell shells[] = {
      {"bash", GenBashCompletion,
       "To load completions in your current shell session:\n\n"
       "    source <({root} completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "    {root} completion bash > /etc/bash_completion.d/{root}\n"},
      {"zsh", GenZshCompletion,
       "To load completions in your current shell session:\n\n"
       "    source <({root} completion zsh)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "    {root} completion zsh > \"${{fpath[1]}}/_{root}\"\n"},
      {"fish", GenFishCompletion,
       "To load completions in your current shell session:\n\n"
       "    {root} completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "    {root} completion fish > ~/.config/fish/completions/{root}.fish\n"},
      {"powershell", GenPowerShellCompletion,
       "To load completions in your current shell session:\n\n"
       "    {root} completion powershell | Out-String | Invoke-Expression\n\n"
       "To load completions for every new session, add the output of the above command\n"
       "to your powershell profile.\n"},
  };
  for (const Shell& sh : shells) {
    // The handler outlives the local shells array, so it captures its own copy of the function
    // pointer instead of a reference to sh.
    auto gen = sh.gen;
    // The template is picked at run time, so fmt::runtime is needed to get past fmt's compile-time
    // check of format strings.
    auto cmd = std::make_unique<Command>(
        sh.name, fmt::format("Generate the autocompletion script for {}", sh.name),
        fmt::format("Generate the autocompletion script for the {} shell.\n\n", sh.name) +
            fmt::format(fmt::runtime(sh.how), fmt::arg("root", root)));
    cmd->AddFlag("no-descriptions", 0, FlagType::kBool, "disable completion descriptions");
    cmd->SetArgs(NoArgs());
    cmd->SetHandler([gen](Command& self, const std::vector<std::string>&) {
      // The tree is read when the command runs, not when it is built, so commands added to the
      // root later are in the script too. The generators ask whether to include descriptions,
      // hence the negated flag.
      self.out() << gen(self.Root(), !self.GetBool("no-descriptions"));
      return 0;
    });
    completion->AddCommand(std::move(cmd));
  }
  return completion;
}

}  // namespace

// Adds both commands to this command, which should be the root: name_ is used as the program's
// name in the help texts and examples.
void Command::AddDefaultCommands() {
  const std::string root = name_;

  auto help = std::make_unique<Command>(
      "help", "Help about any command",
      fmt::format("Help provides help for any command in the application.\n"
                  "Simply type {} help [path to command] for full details.",
                  root));
  help->SetHandler([](Command& self, const std::vector<std::string>& args) {
    Command& top = self.Root();
    std::vector<std::string> rest;
    // The lookup starts at the root, so the words of `help config set` are a path from the top.
    // The result is dereferenced at once, so Find has to yield a command even when nothing
    // matches.
    Command* target = top.Find(args, rest);
    if (target->UnknownSubcommand(rest)) {
      std::string topic = "[";
      // Quotes every word typed, not just the unmatched ones: zub and xx become [`zub` `xx`].
      for (size_t i = 0; i < args.size(); ++i) topic += (i ? " `" : "`") + args[i] + "`";
      topic += "]";
      self.err() << "Unknown help topic " << topic << "\n";
      // This comes before the text is built, so that the usage can list the flags it adds.
      top.EnsureDefaultFlags();
      self.err() << top.UsageString();
      return 0;
    }
    target->EnsureDefaultFlags();
    self.out() << target->HelpString();
    return 0;
  });
  AddCommand(std::move(help));

  AddCommand(MakeCompletionCommand(root));
}

}  // namespace kavrel::cli
