// Replacing a file so that a reader, or a crash, sees either the old content
// or the new one, never a truncated mix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavrel::config {

// The steps of a replacement, in order; a test can make any of them fail.
enum class WriteStep { kCreate, kWrite, kSync, kRename, kSyncDir };

// Returns an errno value to fail the step with, or 0 to carry it out.
using WriteFault = std::function<int(WriteStep)>;

// Follows a chain of symbolic links at `path` to the file it names (which
// need not exist yet). Relative links are taken against the link's directory.
platform::Result<std::string> ResolveLinkTarget(const std::string& path);

// Writes `content` to `path`: symbolic links are followed to their target,
// which must be a regular file or not exist yet (anything else is refused
// before a byte is written);
// the data goes to a temporary file in the target's directory, which gets the
// target's permission bits (0600 for a new file), is flushed to stable
// storage and renamed over the target; the directory is flushed last.
// Errors name the target's path; on failure the target is left as it was and
// the temporary file is removed. Parent directories are not created.
platform::Status WriteFileAtomic(const std::string& path, std::string_view content,
                                 const WriteFault& fault = {});

}  // namespace kavrel::config
