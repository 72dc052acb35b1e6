/*
 * Finds the user's home directory and handles paths purely as text: symbolic links are not
 * resolved and a path need not exist. ExpandHome relies on JoinPath, which relies on CleanPath, so
 * an expanded path comes out normalised, while one without a leading tilde is returned untouched.
 */
#include "config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kavrel::config {

using platform::Error;
using platform::Result;

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit. The strings in pw point into this buffer, so
  // the result is copied out before it goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return Error("cannot determine the home directory: $HOME is empty and the account has none");
  }
  return std::string(found->pw_dir);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "/a/../../b" becomes "/b", as nothing lies above the root, but "a/../../b" keeps the
      // unmatched step: "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view rest) {
  // Joining an empty dir with a slash would turn the relative "a" into "/a".
  if (dir.empty()) return rest.empty() ? "" : CleanPath(rest);
  std::string joined(dir);
  joined += '/';
  joined += rest;
  return CleanPath(joined);
}

Result<std::string> ExpandHome(std::string_view path, std::string_view home) {
  if (path.empty() || path.front() != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') {
    return Error("cannot expand user-specific home dir");
  }
  return JoinPath(home, path.substr(1));
}

Extension ExtensionOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name: ".kavrel" has no extension, ".kavrel.yaml" has "yaml". "a."
  // has a present but empty one, which WriteConfigFile refuses.
  if (dot == std::string_view::npos || dot == 0) return {};
  return {true, std::string(name.substr(dot + 1))};
}

}  // namespace kavrel::config
