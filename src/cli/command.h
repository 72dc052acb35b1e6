// A small command-line parser: a tree of commands with persistent and local
// flags, positional-argument rules, start-up hooks, and generated help. The
// messages it prints and the order of its steps are part of the program's
// interface, so they are fixed here rather than left to a library.
//
// Not thread-safe; used on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::cli {

enum class FlagType {
  kString,
  kInt,
  kBool,
  // A string that may be given more than once: every occurrence is kept, in
  // the order given (`values`); `value` holds the last one.
  kStringList,
};

struct Flag {
  std::string name;
  char shorthand = 0;  // 0 when the flag has no short form
  FlagType type = FlagType::kString;
  std::string usage;
  bool required = false;
  std::string value;                // current value in text form ("" / "0" / "false" by default)
  std::vector<std::string> values;  // kStringList: every value given, in order
  bool changed = false;
  // The value names a file: shell completion offers file names for it.
  bool filename = false;
  // The values shell completion offers for it (single words), when it takes
  // one of a fixed set; the parser does not check them.
  std::vector<std::string> choices;

  std::string DefaultValue() const;
};

// One flag as the parser sees it on a command found by the walk.
struct AcceptedFlag {
  Flag flag;               // a copy; `flag.shorthand` is the letter it answers to on this command
  bool inherited = false;  // a persistent flag of an ancestor
  // --help, and --version on the root: the parser adds them to the found
  // command only, so the walk that finds the command does not know them yet.
  bool builtin = false;
};

class Command;

// Positional-argument rule: returns an error message, or nullopt when the
// words are acceptable.
using ArgsRule =
    std::function<std::optional<std::string>(const Command&, const std::vector<std::string>&)>;
ArgsRule ArbitraryArgs();
ArgsRule MaximumNArgs(int n);
ArgsRule ExactArgs(int n);
ArgsRule NoArgs();

// Console streams; tests substitute string streams.
struct Streams {
  std::ostream& out;
  std::ostream& err;
};

class Command {
 public:
  // Returns the process exit status.
  using Handler = std::function<int(Command&, const std::vector<std::string>&)>;
  // Start-up hook: returns 0 to go on, or the exit status to end with.
  using Hook = std::function<int()>;

  Command(std::string name, std::string short_help, std::string long_help = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Builders.
  Command& AddCommand(std::unique_ptr<Command> child);
  Flag& AddFlag(std::string name, char shorthand, FlagType type, std::string usage);
  Flag& AddPersistentFlag(std::string name, char shorthand, FlagType type, std::string usage);
  void MarkFlagRequired(const std::string& name);
  void MarkFlagFilename(const std::string& name);
  void SetHandler(Handler h) { handler_ = std::move(h); }
  void SetArgs(ArgsRule rule) { args_rule_ = std::move(rule); }
  void SetVersion(std::string v) { version_ = std::move(v); }
  void AddStartupHook(Hook h) { hooks_.push_back(std::move(h)); }
  // Adds the built-in `help [command]` and `completion` commands (root only).
  void AddDefaultCommands();

  // Accessors.
  const std::string& name() const { return name_; }
  const std::string& short_help() const { return short_; }
  const std::string& long_help() const { return long_; }
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  bool has_handler() const { return static_cast<bool>(handler_); }
  std::string CommandPath() const;
  Command& Root();
  // Sub-command with this exact name, or nullptr.
  Command* FindChild(const std::string& name) const;

  // Flag values by long name (local, persistent or inherited). A flag that was
  // not given reads as its default.
  std::string GetString(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  // Every value of a kStringList flag, in the order given (empty when none).
  std::vector<std::string> GetStringList(const std::string& name) const;
  bool Changed(const std::string& name) const;
  const Flag* LookupFlag(const std::string& name) const;

  // Own flags (local and persistent, with --help/--version once added) and
  // inherited persistent flags, each sorted by name.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;
  // Every flag this command accepts at parse time.
  std::vector<const Flag*> AllFlags() const;
  // The same set, sorted by name, computed from the tree alone: it does not
  // need (nor cause) the merging that a run does, so it holds for every node.
  std::vector<AcceptedFlag> AcceptedFlags() const;

  std::string UsageString() const;
  std::string HelpString() const;

  // Runs the tree on the arguments (without the program name); prints parser
  // errors to streams.err and returns the exit status.
  int Execute(const std::vector<std::string>& args, Streams streams);

  // The command the current Execute of the tree found (valid in start-up
  // hooks and handlers; nullptr outside a run).
  const Command* Running() const;

  // The streams of the current Execute (valid inside handlers).
  std::ostream& out() const;
  std::ostream& err() const;

 private:
  struct FlagEntry {
    std::shared_ptr<Flag> flag;
    bool persistent = false;
    bool builtin = false;  // added by EnsureDefaultFlags
  };

  void EnsureDefaultFlags();
  void MergePersistentFlags();
  Flag* FindFlag(const std::string& name) const;
  Flag* FindShort(char c) const;
  std::vector<std::string> StripFlags(const std::vector<std::string>& args) const;
  std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args,
                                          const std::string& word) const;
  Command* Find(const std::vector<std::string>& args, std::vector<std::string>& rest);
  std::optional<std::string> ParseFlags(const std::vector<std::string>& args,
                                        std::vector<std::string>& positional);
  std::optional<std::string> ParseLong(const std::string& arg, std::vector<std::string>& args,
                                       size_t& i);
  std::optional<std::string> ParseShort(const std::string& arg, std::vector<std::string>& args,
                                        size_t& i);
  std::optional<std::string> SetFlag(Flag& flag, const std::string& value);
  std::optional<std::string> ValidateRequiredFlags() const;
  // The first positional word left after the walk when this command has
  // sub-commands: it names none of them (a typo such as `zub list`), and a
  // command with sub-commands takes no words of its own.
  std::optional<std::string> UnknownSubcommand(const std::vector<std::string>& rest) const;
  std::string SuggestionsFor(const std::string& word) const;
  int RunHooks();
  size_t NamePadding() const;

  std::string name_;
  std::string short_;
  std::string long_;
  std::string version_;
  Handler handler_;
  ArgsRule args_rule_;
  std::vector<Hook> hooks_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  // Own flags (local and persistent) in order of definition, and the
  // persistent flags inherited from ancestors once merged.
  std::vector<FlagEntry> flags_;
  std::vector<std::shared_ptr<Flag>> inherited_;
  bool merged_ = false;
  Streams* streams_ = nullptr;
  Command* running_ = nullptr;  // on the root only
};

}  // namespace kavrel::cli
