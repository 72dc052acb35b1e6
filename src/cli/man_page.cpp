/*
 * Turns one command of the tree into the text of a roff manual page. GenManPage joins the page
 * section by section; the sections for sub-commands, options and references come back empty when
 * they have nothing to list, and so leave no bare heading. Text taken from commands goes through
 * RoffEscape once, just where it meets the roff markup; escaping a finished piece again would
 * print the markup itself. CollectPages and SeeAlsoSection both skip the built-in help command, so
 * the references agree with the set of pages.
 */
#include "cli/man_page.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/command.h"

namespace kavrel::cli {
namespace {

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Always returns at least one element: "" gives one empty line, and "a\n" gives "a" and "".
// Summary relies on this when it takes front(). The views point into text, which has to outlive
// them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// `help`, which the parser adds to the root: it gets no page of its own.
bool IsBuiltinHelp(const Command& command) {
  return command.name() == "help" && command.parent() != nullptr &&
         command.parent()->parent() == nullptr;
}

std::vector<const Command*> SortedChildren(const Command& command) {
  std::vector<const Command*> children;
  for (const auto& child : command.children()) children.push_back(child.get());
  // Sorting by name keeps the pages independent of the order in which commands were added.
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return children;
}

std::string Bold(std::string_view text) { return "\\fB" + RoffEscape(text) + "\\fR"; }

std::string PageReference(const Command& command) { return Bold(ManPageName(command)) + "(1)"; }

// The flag's name as its --help line shows it: "-r, --recursive",
// "--limit int".
std::string FlagTerm(const Flag& flag) {
  // Bold escapes the name, so the result is finished roff: an int flag `limit` without a shorthand
  // gives `\fB\-\-limit\fR \fIint\fR`. A bool flag gets no type word.
  std::string term;
  if (flag.shorthand != 0) term = Bold(std::string("-") + flag.shorthand) + ", ";
  term += Bold("--" + flag.name);
  if (flag.type == FlagType::kInt) {
    term += " \\fIint\\fR";
  } else if (flag.type != FlagType::kBool) {
    term += " \\fIstring\\fR";
  }
  return term;
}

std::string FlagText(const Flag& flag) {
  std::string text = flag.usage;
  const std::string default_value = flag.DefaultValue();
  if (flag.type != FlagType::kBool && !default_value.empty()) {
    text += " (default " + default_value + ")";
  }
  if (flag.required) text += " (required)";
  // Usage, default and this note are escaped together in the return. A required int flag with
  // usage "Row limit" and default 10 reads "Row limit (default 10) (required)".
  return RoffEscape(text);
}

std::string OptionsSection(const std::vector<AcceptedFlag>& flags, bool inherited,
                           std::string_view title) {
  std::string out;
  for (const AcceptedFlag& accepted : flags) {
    // GenManPage passes the same list twice, once for each value of inherited, so a flag lands in
    // exactly one of the two sections.
    if (accepted.inherited != inherited) continue;
    out += ".TP\n" + FlagTerm(accepted.flag) + "\n" + FlagText(accepted.flag) + "\n";
  }
  if (out.empty()) return out;
  return fmt::format(".SH {}\n", title) + out;
}

// The help text as roff: paragraphs at blank lines; indented lines (the
// "Format:" and "Example:" blocks) kept as they are, unfilled and indented.
std::string DescriptionSection(std::string_view text) {
  std::string out = ".SH DESCRIPTION\n";
  bool in_block = false;
  bool paragraph_break = false;
  for (std::string_view line : SplitLines(text)) {
    line = TrimRight(line);
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    // Any unindented line ends the block, a blank one included, so this comes before the
    // blank-line check. .fi and .RE undo .nf and .RS in reverse order.
    if (in_block && !indented) {
      out += ".fi\n.RE\n";
      in_block = false;
    }
    if (line.empty()) {
      paragraph_break = true;
      continue;
    }
    // Written only once more text follows, so a run of blank lines makes one break and trailing
    // ones make none.
    if (paragraph_break) out += ".PP\n";
    paragraph_break = false;
    if (indented && !in_block) {
      out += ".RS 4\n.nf\n";
      in_block = true;
    }
    // Removes at most four blanks, as .RS 4 already indents: six leave two. After TrimRight the
    // line ends in something other than a blank, so the search always finds a position. "
    // ./kavrel-cli" becomes "./kavrel-cli", whose leading dot RoffEscape then guards.
    if (indented) line.remove_prefix(std::min(line.find_first_not_of(" \t"), std::size_t{4}));
    out += RoffEscape(line) + "\n";
  }
  if (in_block) out += ".fi\n.RE\n";
  return out;
}

// The "Usage:" lines of --help; a command without sub-commands takes flags
// even when it has no handler yet (the emulator sets its own).
std::string SynopsisSection(const Command& command) {
  const std::string path = ".B " + RoffEscape(command.CommandPath()) + "\n";
  const bool has_children = !command.children().empty();
  std::string out = ".SH SYNOPSIS\n";
  if (command.has_handler() || !has_children) out += path + "[flags]\n";
  if (has_children) {
    // Without .br, filling would run the two forms together on one line.
    if (command.has_handler()) out += ".br\n";
    out += path + "[command]\n";
  }
  return out;
}

std::string CommandsSection(const Command& command) {
  if (command.children().empty()) return "";
  std::string out = ".SH COMMANDS\n";
  // The built-in help command is listed here even though it has no page of its own.
  for (const Command* child : SortedChildren(command)) {
    out += ".TP\n" + Bold(child->name()) + "\n" + RoffEscape(child->short_help()) + "\n";
  }
  return out;
}

std::string SeeAlsoSection(const Command& command) {
  std::vector<std::string> pages;
  if (command.parent() != nullptr) pages.push_back(PageReference(*command.parent()));
  for (const Command* child : SortedChildren(command)) {
    if (!IsBuiltinHelp(*child)) pages.push_back(PageReference(*child));
  }
  if (pages.empty()) return "";
  std::string out = ".SH SEE ALSO\n";
  for (std::size_t i = 0; i < pages.size(); ++i) out += (i == 0 ? "" : ", ") + pages[i];
  return out + "\n";
}

// The short help, or else the first line of the long one.
std::string_view Summary(const Command& command) {
  // The returned view points into the help text, so the accessors have to return references to
  // stored strings, not temporaries.
  if (!command.short_help().empty()) return command.short_help();
  return SplitLines(command.long_help()).front();
}

// A quoted argument of a request such as .TH.
std::string QuotedArgument(std::string_view text) { return "\"" + RoffEscape(text) + "\""; }

void CollectPages(const Command& command, std::vector<const Command*>& out) {
  out.push_back(&command);
  for (const Command* child : SortedChildren(command)) {
    if (!IsBuiltinHelp(*child)) CollectPages(*child, out);
  }
}

}  // namespace

std::string RoffEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  bool line_start = true;
  for (char c : text) {
    // line_start still describes the previous character here, so the test has to come before the
    // update: "a\n.b" gives "a\n\&.b".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '"':
        out += "\\(dq";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ManPageName(const Command& command) {
  if (command.parent() == nullptr) return command.name();
  return ManPageName(*command.parent()) + "-" + command.name();
}

std::vector<const Command*> ManPageCommands(const Command& root) {
  std::vector<const Command*> commands;
  CollectPages(root, commands);
  return commands;
}

std::string GenManPage(const Command& command, const ManPageHeader& header) {
  std::string name = ManPageName(command);
  std::string title = name;
  // Changes only a to z, whatever the locale; the bytes of UTF-8 characters pass through
  // untouched.
  std::transform(title.begin(), title.end(), title.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  const std::vector<AcceptedFlag> flags = command.AcceptedFlags();
  std::string page = fmt::format(".TH {} {} {} {} {}\n", QuotedArgument(title),
                                 QuotedArgument(header.section), QuotedArgument(header.date),
                                 QuotedArgument(header.source), QuotedArgument(header.manual));
  // Turning off hyphenation and justification keeps command and flag names from being split or
  // spaced out.
  page += ".nh\n.ad l\n";
  page +=
      ".SH NAME\n" + RoffEscape(name) + " \\- " + RoffEscape(TrimRight(Summary(command))) + "\n";
  page += SynopsisSection(command);
  const std::string& text =
      command.long_help().empty() ? command.short_help() : command.long_help();
  page += DescriptionSection(text);
  page += CommandsSection(command);
  page += OptionsSection(flags, false, "OPTIONS");
  page += OptionsSection(flags, true, "OPTIONS INHERITED FROM PARENT COMMANDS");
  page += SeeAlsoSection(command);
  return page;
}

}  // namespace kavrel::cli
