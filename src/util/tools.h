// Start-up of the program's log.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace kavrel::util {

// Makes the process-wide logger write the text format at the given level to
// the rotating file ./log/<name>.log (64 MiB per file, 100 backups, 7 days).
// The file is opened on the first record. Every line is scrubbed of the
// run's secrets (log::RunSecrets()). Call before any other thread runs.
kavrel::platform::Status InitLog(std::string_view name, std::string_view level);

}  // namespace kavrel::util
