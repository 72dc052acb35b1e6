/*
 * Builds a tree of commands with their flags and turns an argument list into one handler call and
 * an exit status. Execute walks down the tree by the positional words, lets the command it reaches
 * take over persistent flags of its ancestors, parses what is left into flags and positionals,
 * then validates and runs the handler. Flags are held by shared pointer, so a value parsed through
 * a descendant is the one the declaring command reads. The tree should be complete before Execute,
 * because a command merges ancestor flags only once. Usage text and suggestions are built from the
 * same tree.
 */
#include "cli/command.h"
#include "platform/quote.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "cli/completion.h"

namespace kavrel::cli {
namespace {

// The cast matters: isspace is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string TrimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Edit distance, case-insensitive.
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::string s = Lower(a), t = Lower(b);
  std::vector<size_t> prev(t.size() + 1), cur(t.size() + 1);
  // Row zero: building the first j letters of t from nothing takes j insertions.
  for (size_t j = 0; j <= t.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= s.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= t.size(); ++j) {
      size_t cost = s[i - 1] == t[j - 1] ? 0 : 1;
      // The three choices are deleting a letter of s, inserting a letter of t, and matching or
      // replacing. "ls" against "list" comes to 2, for the two inserted letters.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The last swap moved the finished row into prev. If s is empty the loop never runs and row zero
  // gives the length of t.
  return prev[t.size()];
}

// Other spellings, such as "yes" or "tRUE", give nullopt, which lets SetFlag tell a bad value from
// false.
std::optional<bool> ParseBool(const std::string& v) {
  static const std::set<std::string> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.count(v)) return true;
  if (kFalse.count(v)) return false;
  return std::nullopt;
}

// Integer syntax with an optional sign and a base prefix (0x, 0o, 0b, or a
// leading 0 for octal); an underscore may stand between two digits, or
// between a base prefix and a digit.
std::optional<std::string> ParseInt(const std::string& v, int64_t& out) {
  // The return value is the error text, and nullopt means success. out is written only on success.
  const std::string syntax = fmt::format("strconv.ParseInt: parsing {}: invalid syntax", platform::GoQuote(v));
  const std::string range = fmt::format("strconv.ParseInt: parsing {}: value out of range", platform::GoQuote(v));
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  int base = 10;
  bool prefixed = false;
  if (i + 1 < v.size() && v[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(v[i + 1])));
    // "0x1F" skips two characters and reads "1F" in base 16, while "017" skips only the zero and
    // reads "17" in base 8, giving 15. A lone "0" fails the length test above and stays decimal.
    if (p == 'x') base = 16, i += 2, prefixed = true;
    else if (p == 'o') base = 8, i += 2, prefixed = true;
    else if (p == 'b') base = 2, i += 2, prefixed = true;
    else base = 8, i += 1, prefixed = true;
  }
  if (i >= v.size() && !(prefixed && base == 8)) return syntax;
  // Before each step acc is at most 2^63, so multiplying by 16 and adding a digit cannot overflow
  // 128 bits.
  unsigned __int128 acc = 0;
  bool any = prefixed && base == 8;
  char last = 0;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (c == '_') {
      // Only between two digits, or between a base prefix and a digit.
      if (last == '_' || (last == 0 && !prefixed)) return syntax;
      // Remembering the underscore catches a doubled one on the next turn and a trailing one after
      // the loop.
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return syntax;
    // Letters were given values up to 35, so this is what rejects "f" in a decimal number and "8"
    // in "08".
    if (d >= base) return syntax;
    acc = acc * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // One above INT64_MAX is let through here because it is the magnitude of INT64_MIN; the sign
    // decides after the loop.
    if (acc > static_cast<unsigned __int128>(INT64_MAX) + 1) return range;
    any = true;
    last = c;
  }
  if (!any || last == '_') return syntax;
  if (!neg && acc > static_cast<unsigned __int128>(INT64_MAX)) return range;
  // The negation is done in 128 bits, since 2^63 itself does not fit in int64_t.
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(acc)) : static_cast<int64_t>(acc);
  return std::nullopt;
}

// An unknown flag counts as taking a value, so in "--foo bar" the word bar is not mistaken for a
// command.
bool TakesValue(const Flag* f) { return f == nullptr || f->type != FlagType::kBool; }


}  // namespace

std::string Flag::DefaultValue() const {
  switch (type) {
    case FlagType::kInt: return "0";
    case FlagType::kBool: return "false";
    case FlagType::kString:
    case FlagType::kStringList: break;
  }
  return "";
}

ArgsRule ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> std::optional<std::string> {
    return std::nullopt;
  };
}

// The rule captures n by value and outlives this call. An ArgsRule returns the error text, or
// nullopt to accept.
ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> std::optional<std::string> {
    if (static_cast<int>(args.size()) > n) {
      return fmt::format("accepts at most {} arg(s), received {}", n, args.size());
    }
    return std::nullopt;
  };
}

ArgsRule ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> std::optional<std::string> {
    if (static_cast<int>(args.size()) != n) {
      return fmt::format("accepts {} arg(s), received {}", n, args.size());
    }
    return std::nullopt;
  };
}

// The first stray word is reported as an unknown command, not as a count.
ArgsRule NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> std::optional<std::string> {
    if (!args.empty()) {
      return fmt::format("unknown command {} for {}", platform::GoQuote(args[0]), platform::GoQuote(cmd.CommandPath()));
    }
    return std::nullopt;
  };
}

Command::Command(std::string name, std::string short_help, std::string long_help)
    : name_(std::move(name)), short_(std::move(short_help)), long_(std::move(long_help)) {}

// The parent owns the child, and the child keeps a plain pointer back, so a parent must stay at
// its address once it has children. The returned reference survives later additions because each
// child has its own heap object.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The returned reference stays valid as more flags are added, since flags_ stores shared pointers.
// The value starts at the type's default with changed still unset.
Flag& Command::AddFlag(std::string name, char shorthand, FlagType type, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->type = type;
  f->usage = std::move(usage);
  f->value = f->DefaultValue();
  flags_.push_back({f, false});
  return *f;
}

Flag& Command::AddPersistentFlag(std::string name, char shorthand, FlagType type,
                                 std::string usage) {
  Flag& f = AddFlag(std::move(name), shorthand, type, std::move(usage));
  // Relies on AddFlag having just appended the entry at the back.
  flags_.back().persistent = true;
  return f;
}

// A name that matches no own flag is ignored. The mark sits on the shared Flag, so descendants
// that inherit the flag enforce it too.
void Command::MarkFlagRequired(const std::string& name) {
  for (auto& e : flags_) {
    if (e.flag->name == name) e.flag->required = true;
  }
}

void Command::MarkFlagFilename(const std::string& name) {
  for (auto& e : flags_) {
    if (e.flag->name == name) e.flag->filename = true;
  }
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return name_;
  return parent_->CommandPath() + " " + name_;
}

Command& Command::Root() { return parent_ == nullptr ? *this : parent_->Root(); }

Command* Command::FindChild(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

void Command::MergePersistentFlags() {
  // Makes repeated calls harmless, but persistent flags added to an ancestor after the first call
  // are not picked up.
  if (merged_) return;
  merged_ = true;
  std::set<std::string> names;
  std::set<char> shorts;
  for (const auto& e : flags_) {
    names.insert(e.flag->name);
    if (e.flag->shorthand) shorts.insert(e.flag->shorthand);
  }
  for (Command* a = parent_; a != nullptr; a = a->parent_) {
    for (const auto& e : a->flags_) {
      // Own names are already in the set, and ancestors are visited nearest first, so the closest
      // declaration of a name hides those further up.
      if (!e.persistent || names.count(e.flag->name)) continue;
      names.insert(e.flag->name);
      // Shares the Flag and does not copy it, so parsing here changes what the ancestor sees.
      inherited_.push_back(e.flag);
    }
  }
}

// Runs after Find and before ParseFlags; without it "--help" would be an unknown flag. A flag the
// program itself named help or version is left as it is, and a second call adds nothing.
void Command::EnsureDefaultFlags() {
  MergePersistentFlags();
  if (!FindFlag("help")) {
    // The letter h stays free for --help unless the command took it already.
    char sh = FindShort('h') ? 0 : 'h';
    AddFlag("help", sh, FlagType::kBool, "help for " + name_);
    flags_.back().builtin = true;
  }
  if (parent_ == nullptr && !version_.empty() && !FindFlag("version")) {
    char sh = FindShort('v') ? 0 : 'v';
    AddFlag("version", sh, FlagType::kBool, "version for " + name_);
    flags_.back().builtin = true;
  }
}

// Inherited flags are found only after MergePersistentFlags has run on this command.
Flag* Command::FindFlag(const std::string& name) const {
  for (const auto& e : flags_) {
    if (e.flag->name == name) return e.flag.get();
  }
  for (const auto& f : inherited_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* Command::FindShort(char c) const {
  // Zero marks a flag without a letter, so searching for it would return the first such flag.
  if (c == 0) return nullptr;
  for (const auto& e : flags_) {
    if (e.flag->shorthand == c) return e.flag.get();
  }
  // An inherited flag keeps its letter only where the command has no flag of
  // its own with that letter (checked above).
  for (const auto& f : inherited_) {
    if (f->shorthand == c) return f.get();
  }
  return nullptr;
}

const Flag* Command::LookupFlag(const std::string& name) const {
  if (const Flag* f = FindFlag(name)) return f;
  // Persistent flags of ancestors are readable before merging.
  for (const Command* a = parent_; a != nullptr; a = a->parent_) {
    for (const auto& e : a->flags_) {
      if (e.persistent && e.flag->name == name) return e.flag.get();
    }
  }
  return nullptr;
}

std::string Command::GetString(const std::string& name) const {
  const Flag* f = LookupFlag(name);
  // For a list flag this is the value given last; an unknown name gives an empty string.
  return f ? f->value : std::string();
}

std::vector<std::string> Command::GetStringList(const std::string& name) const {
  const Flag* f = LookupFlag(name);
  return f ? f->values : std::vector<std::string>();
}

int64_t Command::GetInt(const std::string& name) const {
  const Flag* f = LookupFlag(name);
  if (!f) return 0;
  int64_t v = 0;
  // ParseInt returns an error text, so a true result here means failure, and 0 stands in for a
  // value that does not parse.
  if (ParseInt(f->value, v)) return 0;
  return v;
}

bool Command::GetBool(const std::string& name) const {
  const Flag* f = LookupFlag(name);
  // An exact comparison is enough because SetFlag stores each accepted spelling as "true" or
  // "false".
  return f && f->value == "true";
}

bool Command::Changed(const std::string& name) const {
  const Flag* f = LookupFlag(name);
  return f && f->changed;
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const auto& e : flags_) out.push_back(e.flag.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : inherited_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Own flags come first and inherited ones after, each group sorted by name, so the whole list is
// not in one order.
std::vector<const Flag*> Command::AllFlags() const {
  auto out = LocalFlags();
  auto inh = InheritedFlags();
  out.insert(out.end(), inh.begin(), inh.end());
  return out;
}

// Mirrors MergePersistentFlags, EnsureDefaultFlags and FindShort: the first
// flag to claim a letter keeps it (own flags, then ancestors nearest first,
// then --help and --version).
std::vector<AcceptedFlag> Command::AcceptedFlags() const {
  std::vector<AcceptedFlag> out;
  std::set<std::string> names;
  std::set<char> letters;
  auto add = [&](const Flag& f, bool inherited, bool builtin) {
    if (!names.insert(f.name).second) return;
    // Works on a copy and resets it to the unparsed state, so the result is the same before and
    // after a command line is parsed and the live flag is untouched.
    AcceptedFlag a{f, inherited, builtin};
    a.flag.value = a.flag.DefaultValue();
    a.flag.values.clear();
    a.flag.changed = false;
    // A later flag with a taken letter stays in the list, reachable by its long name only.
    if (f.shorthand != 0 && !letters.insert(f.shorthand).second) a.flag.shorthand = 0;
    out.push_back(std::move(a));
  };
  for (const auto& e : flags_) {
    // Built-ins already added by EnsureDefaultFlags are skipped and made afresh below, so they get
    // their letters last.
    if (!e.builtin) add(*e.flag, false, false);
  }
  for (const Command* a = parent_; a != nullptr; a = a->parent_) {
    for (const auto& e : a->flags_) {
      if (e.persistent && !e.builtin) add(*e.flag, true, false);
    }
  }
  auto add_builtin = [&](const std::string& name, char letter, const std::string& usage) {
    Flag f;
    f.name = name;
    f.shorthand = letters.count(letter) ? 0 : letter;
    f.type = FlagType::kBool;
    f.usage = usage;
    add(f, false, true);
  };
  add_builtin("help", 'h', "help for " + name_);
  if (parent_ == nullptr && !version_.empty()) add_builtin("version", 'v', "version for " + name_);
  std::sort(out.begin(), out.end(),
            [](const AcceptedFlag& a, const AcceptedFlag& b) { return a.flag.name < b.flag.name; });
  return out;
}

// The positional words among args, for finding the command: flags are dropped,
// and a flag that takes a value without "=" drops the next word too.
std::vector<std::string> Command::StripFlags(const std::vector<std::string>& args) const {
  std::vector<std::string> commands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Nothing after "--" can name a command.
    if (s == "--") break;
    if (StartsWith(s, "--") && s.find('=') == std::string::npos) {
      // With "--out file build", a string flag out swallows file, and build becomes the first
      // word. The "--out=file" form holds its own value and drops only itself.
      if (TakesValue(FindFlag(s.substr(2)))) ++i;
    } else if (StartsWith(s, "-") && s.find('=') == std::string::npos && s.size() == 2) {
      if (TakesValue(FindShort(s[1]))) ++i;
    } else if (!s.empty() && !StartsWith(s, "-")) {
      commands.push_back(s);
    }
  }
  return commands;
}

// Removes the first positional use of word and keeps all else in order. It must skip flag values
// just as StripFlags does: in "--name build build", where name takes a value, the second build
// goes and the value stays.
std::vector<std::string> Command::ArgsMinusFirst(const std::vector<std::string>& args,
                                                 const std::string& word) const {
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (StartsWith(s, "--") && s.find('=') == std::string::npos) {
      if (TakesValue(FindFlag(s.substr(2)))) ++pos;
      continue;
    }
    if (StartsWith(s, "-") && s.find('=') == std::string::npos && s.size() == 2) {
      if (TakesValue(FindShort(s[1]))) ++pos;
      continue;
    }
    if (!StartsWith(s, "-") && s == word) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

Command* Command::Find(const std::vector<std::string>& args, std::vector<std::string>& rest) {
  Command* cur = this;
  std::vector<std::string> remaining = args;
  for (;;) {
    // Must come before StripFlags, which needs the inherited flags to know which of them take a
    // value.
    cur->MergePersistentFlags();
    auto words = cur->StripFlags(remaining);
    if (words.empty()) break;
    Command* next = cur->FindChild(words[0]);
    if (next == nullptr) break;
    // Only the command word is removed, so flags written before it are still parsed by the command
    // finally reached.
    remaining = cur->ArgsMinusFirst(remaining, words[0]);
    cur = next;
  }
  rest = remaining;
  return cur;
}

// Meant for what Find left over: Find stopped because the first word is no child, so here that
// word is unknown. A command without children treats its words as arguments instead.
std::optional<std::string> Command::UnknownSubcommand(const std::vector<std::string>& rest) const {
  if (children_.empty()) return std::nullopt;
  auto words = StripFlags(rest);
  if (words.empty()) return std::nullopt;
  return words[0];
}

std::string Command::SuggestionsFor(const std::string& word) const {
  std::vector<std::string> names;
  for (const auto& c : children_) {
    if (c->name_ == "help" && c->parent_ == this) continue;
    // The prefix test catches what the distance misses: "com" is 7 edits from "completion" but is
    // still suggested.
    if (Levenshtein(word, c->name_) <= 2 || StartsWith(Lower(c->name_), Lower(word))) {
      names.push_back(c->name_);
    }
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& n : names) out += "\t" + n + "\n";
  return out;
}

// Returns the error text, or nullopt on success. A rejected value leaves both the value and
// changed as they were.
std::optional<std::string> Command::SetFlag(Flag& flag, const std::string& value) {
  switch (flag.type) {
    case FlagType::kString:
      flag.value = value;
      break;
    case FlagType::kStringList:
      flag.values.push_back(value);
      // Repeating a list flag appends, while value follows the latest entry for GetString.
      flag.value = value;
      break;
    case FlagType::kBool: {
      auto b = ParseBool(value);
      if (!b) {
        return fmt::format("invalid argument {} for {} flag: {}", platform::GoQuote(value),
                           platform::GoQuote(flag.shorthand ? fmt::format("-{}, --{}", flag.shorthand, flag.name)
                                                : "--" + flag.name),
                           fmt::format("strconv.ParseBool: parsing {}: invalid syntax", platform::GoQuote(value)));
      }
      flag.value = *b ? "true" : "false";
      break;
    }
    case FlagType::kInt: {
      int64_t v = 0;
      if (auto err = ParseInt(value, v)) {
        return fmt::format("invalid argument {} for {} flag: {}", platform::GoQuote(value),
                           platform::GoQuote(flag.shorthand ? fmt::format("-{}, --{}", flag.shorthand, flag.name)
                                                : "--" + flag.name),
                           *err);
      }
      // Stores the number in decimal, so "0x10" is kept as "16".
      flag.value = std::to_string(v);
      break;
    }
  }
  flag.changed = true;
  return std::nullopt;
}

std::optional<std::string> Command::ParseLong(const std::string& arg,
                                              std::vector<std::string>& args, size_t& i) {
  std::string name = arg.substr(2);
  // Refuses "---x" and "--=x", which have no usable name.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return "bad flag syntax: " + arg;
  }
  std::optional<std::string> value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    // Splits at the first "=", so "--set=a=b" gives set the value "a=b", and "--set=" gives a
    // present but empty value.
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* flag = FindFlag(name);
  if (flag == nullptr) return "unknown flag: --" + name;
  if (!value) {
    // A bool flag never takes the next word: "--force false" sets force to true and leaves false
    // as a positional. "--force=false" turns it off.
    if (flag->type == FlagType::kBool) {
      value = "true";
    } else if (i + 1 < args.size()) {
      // Takes the next word even if it starts with a dash, and moves the caller's index past it.
      value = args[++i];
    } else {
      return "flag needs an argument: " + arg;
    }
  }
  return SetFlag(*flag, *value);
}

std::optional<std::string> Command::ParseShort(const std::string& arg,
                                               std::vector<std::string>& args, size_t& i) {
  std::string shorts = arg.substr(1);
  while (!shorts.empty()) {
    char c = shorts[0];
    Flag* flag = FindShort(c);
    if (flag == nullptr) {
      return fmt::format("unknown shorthand flag: {} in -{}", platform::GoQuoteChar(c), shorts);
    }
    std::string value;
    std::string rest = shorts.substr(1);
    // "-p=8" gives p the value "8". "-p=" is too short for this branch, so a flag that takes a
    // value gets "=" from the branch below.
    if (shorts.size() > 2 && shorts[1] == '=') {
      value = shorts.substr(2);
      rest.clear();
    } else if (flag->type == FlagType::kBool) {
      // rest is kept here, so bool letters can be bundled: "-vq" sets v and then goes round again
      // with "q".
      value = "true";
    } else if (shorts.size() > 1) {
      // The remainder of the word is the value, so "-p80" sets p to "80".
      value = shorts.substr(1);
      rest.clear();
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fmt::format("flag needs an argument: {} in -{}", platform::GoQuoteChar(c), shorts);
    }
    if (auto err = SetFlag(*flag, value)) return err;
    shorts = rest;
  }
  return std::nullopt;
}

std::optional<std::string> Command::ParseFlags(const std::vector<std::string>& in,
                                               std::vector<std::string>& positional) {
  std::vector<std::string> args = in;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty word and a lone "-" are positionals.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Words after "--" go in as they are, even those that look like flags.
        positional.insert(positional.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1,
                          args.end());
        break;
      }
      if (auto err = ParseLong(s, args, i)) return err;
    } else {
      if (auto err = ParseShort(s, args, i)) return err;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Command::ValidateRequiredFlags() const {
  std::vector<std::string> missing;
  for (const Flag* f : AllFlags()) {
    // Looks at changed, not at the value, so giving a flag its default explicitly still satisfies
    // the rule.
    if (f->required && !f->changed) missing.push_back(f->name);
  }
  if (missing.empty()) return std::nullopt;
  std::sort(missing.begin(), missing.end());
  std::string joined;
  for (size_t k = 0; k < missing.size(); ++k) {
    // Closes one quote and opens the next; with the outer quotes in the format, a and b come out
    // as "a", "b".
    if (k) joined += "\", \"";
    joined += missing[k];
  }
  return fmt::format("required flag(s) \"{}\" not set", joined);
}

// Execute records the command on the object it was called on, and this reads the root's record, so
// it finds the command only when Execute ran on the root. Before the handler stage it is null.
const Command* Command::Running() const {
  const Command* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  return root->running_;
}

int Command::RunHooks() {
  Command& root = Root();
  for (auto& hook : root.hooks_) {
    // Hooks run in the order they were stored, and the first nonzero status stops the rest and
    // becomes the exit status.
    if (int status = hook(); status != 0) return status;
  }
  return 0;
}

size_t Command::NamePadding() const {
  // Names get at least 11 columns, or the length of the longest sibling, so the descriptions of
  // one list line up.
  size_t pad = 11;
  if (parent_ != nullptr) {
    for (const auto& c : parent_->children_) pad = std::max(pad, c->name_.size());
  }
  return pad;
}

namespace {

std::string FlagUsages(const std::vector<const Flag*>& flags, const std::set<char>& hide_short) {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    std::string line;
    if (f->shorthand && !hide_short.count(f->shorthand)) {
      line = fmt::format("  -{}, --{}", f->shorthand, f->name);
    } else {
      line = "      --" + f->name;
    }
    if (f->type == FlagType::kString || f->type == FlagType::kStringList) line += " string";
    if (f->type == FlagType::kInt) line += " int";
    // A NUL marks where the usage text starts, since the column is known only after all lines are
    // measured.
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += f->usage;
    lines.push_back(line);
  }
  std::string out;
  for (const auto& line : lines) {
    size_t sidx = line.find('\0');
    // maxlen counts the NUL, so the longest line gets three spaces. With a longest line of 21,
    // maxlen is 22; a 12-character line gets 1 + 10 + 1 spaces, and both usages start at column
    // 24.
    out += line.substr(0, sidx) + " " + std::string(maxlen - sidx, ' ') + " " +
           line.substr(sidx + 1) + "\n";
  }
  // Drops the final newline, leaving the caller to place the blank lines between sections.
  return TrimRight(out);
}

}  // namespace

std::string Command::UsageString() const {
  std::string out = "Usage:";
  bool runnable = has_handler();
  bool has_children = !children_.empty();
  if (runnable) out += "\n  " + CommandPath() + " [flags]";
  if (has_children) out += "\n  " + CommandPath() + " [command]";
  if (has_children) {
    out += "\n\nAvailable Commands:";
    std::vector<const Command*> sorted;
    for (const auto& c : children_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->name_ < b->name_; });
    for (const Command* c : sorted) {
      out += fmt::format("\n  {:<{}} {}", c->name_, c->NamePadding(), c->short_);
    }
  }
  auto local = LocalFlags();
  if (!local.empty()) {
    out += "\n\nFlags:\n" + FlagUsages(local, {});
  }
  auto inherited = InheritedFlags();
  if (!inherited.empty()) {
    // An inherited flag whose letter the command took for itself is shown,
    // as it is parsed, by its long name only.
    std::set<char> taken;
    for (const auto& e : flags_) {
      if (e.flag->shorthand) taken.insert(e.flag->shorthand);
    }
    out += "\n\nGlobal Flags:\n" + FlagUsages(inherited, taken);
  }
  if (has_children) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  out += "\n";
  return out;
}

// The long text wins over the short one; if both are blank the usage stands alone.
std::string Command::HelpString() const {
  std::string text = long_.empty() ? short_ : long_;
  std::string out;
  text = TrimRight(text);
  if (!text.empty()) out = text + "\n\n";
  return out + UsageString();
}

// Uses the nearest streams set on this command or an ancestor, so a handler writes where Execute
// was told to. Outside Execute it falls back to standard output.
std::ostream& Command::out() const {
  const Command* c = this;
  while (c->streams_ == nullptr && c->parent_ != nullptr) c = c->parent_;
  return c->streams_ ? c->streams_->out : std::cout;
}

std::ostream& Command::err() const {
  const Command* c = this;
  while (c->streams_ == nullptr && c->parent_ != nullptr) c = c->parent_;
  return c->streams_ ? c->streams_->err : std::cerr;
}

int Command::Execute(const std::vector<std::string>& args, Streams streams) {
  streams_ = &streams;
  // Clears both pointers on each way out, exceptions included; streams_ points at a parameter that
  // dies with this call.
  struct Reset {
    Command* c;
    ~Reset() {
      c->streams_ = nullptr;
      c->running_ = nullptr;
    }
  } reset{this};

  auto fail = [&](Command& cmd, const std::string& message) {
    streams.err << "Error: " << message << "\n" << cmd.UsageString() << "\n";
    streams.err << "Error: " << message << "\n";
    return 1;
  };

  std::vector<std::string> rest;
  Command* cmd = Find(args, rest);

  // Finding the command knows only the flags the program declared; --help and
  // --version join the found command after this check.
  if (auto word = cmd->UnknownSubcommand(rest)) {
    std::string message =
        fmt::format("unknown command {} for {}{}", platform::GoQuote(*word),
                    platform::GoQuote(cmd->CommandPath()), cmd->SuggestionsFor(*word));
    streams.err << "Error: " << message << "\n"
                << "Run '" << cmd->CommandPath() << " --help' for usage.\n";
    streams.err << "Error: " << message << "\n";
    return 1;
  }

  cmd->EnsureDefaultFlags();
  std::vector<std::string> positional;
  if (auto err = cmd->ParseFlags(rest, positional)) return fail(*cmd, *err);

  // Help comes before the argument rule and the required flags, so it works on an otherwise
  // incomplete command line. Parse errors still win over it.
  if (cmd->GetBool("help")) {
    streams.out << cmd->HelpString();
    return 0;
  }
  if (cmd->parent_ == nullptr && !cmd->version_.empty() && cmd->GetBool("version")) {
    streams.out << cmd->name_ << " version " << cmd->version_ << "\n";
    return 0;
  }
  // A command that only groups others prints its help and counts as success.
  if (!cmd->has_handler()) {
    streams.out << cmd->HelpString();
    return 0;
  }
  // Set before the hooks so that they can ask Running() which command was chosen.
  running_ = cmd;
  // Hooks see parsed flags, but the positionals and required flags have not been checked yet.
  if (int status = cmd->RunHooks(); status != 0) return status;
  if (cmd->args_rule_) {
    if (auto err = cmd->args_rule_(*cmd, positional)) return fail(*cmd, *err);
  }
  if (auto err = cmd->ValidateRequiredFlags()) return fail(*cmd, *err);
  return cmd->handler_(*cmd, positional);
}

}  // namespace kavrel::cli
