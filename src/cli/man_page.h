// Manual pages in roff (man(7)) made from the command tree: one page per
// command, with the texts and flags that its --help shows, so the installed
// pages cannot drift from the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::cli {

class Command;

// What the title line (.TH) of every page carries besides the page's name.
struct ManPageHeader {
  std::string section = "1";
  std::string date;    // may be empty
  std::string source;  // the program and its version, e.g. "kavrel-cli 0.1"
  std::string manual;  // e.g. "User Commands"
};

// The page's name: the command's path joined by '-' ("kavrel-cli-zub-ls").
std::string ManPageName(const Command& command);

// The commands of the tree that get a page, the root first, then each
// command's sub-commands by name, depth first. The built-in `help` command
// gets none: its page would only point at the others.
std::vector<const Command*> ManPageCommands(const Command& root);

// The page of one command: NAME, SYNOPSIS, DESCRIPTION (the long help, or the
// short one), COMMANDS (sub-commands), OPTIONS (its own flags, --help and
// --version included), OPTIONS INHERITED FROM PARENT COMMANDS and SEE ALSO.
std::string GenManPage(const Command& command, const ManPageHeader& header);

// Text made safe for roff: backslashes, hyphens and double quotes are
// escaped, and a line that begins with '.' or '\'' (which roff would take for
// a request) is guarded with "\&".
std::string RoffEscape(std::string_view text);

}  // namespace kavrel::cli
