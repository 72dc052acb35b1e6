// Start-up of the program's own log.
#pragma once

#include <memory>
#include <string_view>

#include "platform/redact.h"
#include "platform/result.h"

namespace kavrel::log {

// Makes the process-wide logger write the text format at the given level to
// the rotating file ./log/<name>.log (64 MiB per file, 100 backups, 7 days).
// The file is opened on the first record. Every line is scrubbed of the
// run's secrets (`secrets`, which the run keeps adding to). Call before any
// other thread runs.
platform::Status StartProgramLog(std::string_view name, std::string_view level,
                                 std::shared_ptr<const platform::Redactor> secrets);

}  // namespace kavrel::log
