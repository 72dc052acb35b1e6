// Home directory and lexical path handling for the configuration file.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavrel::config {

// $HOME, or, when that is empty, the account's home directory from the
// password database.
platform::Result<std::string> HomeDir();

// Lexical clean-up: repeated and trailing slashes, "." and resolvable ".."
// elements are removed; an empty result is ".". Symbolic links are not
// consulted.
std::string CleanPath(std::string_view path);

// Joins two path pieces with one slash and cleans the result.
std::string JoinPath(std::string_view dir, std::string_view rest);

// Expands a leading "~" of a path given on the command line: "~", "~/..."
// and "~\..." become the home directory joined with the rest; "~name..."
// (another user's home) is refused. Paths without "~" are returned unchanged.
platform::Result<std::string> ExpandHome(std::string_view path, std::string_view home);

// The file-type extension of a path's last element. A name without a dot, or
// one that is all extension (".kavrel"), has none; "x." has an empty one,
// which the writer refuses as an unknown type.
struct Extension {
  bool present = false;  // the name has a type extension at all
  std::string name;      // the extension without its dot (may be empty: "x.")
};
Extension ExtensionOf(std::string_view path);

}  // namespace kavrel::config
