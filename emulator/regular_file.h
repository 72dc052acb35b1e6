// The emulator's own files. Small ones (key files, the saved tasks, a
// bucket's kind) are read with a bound: only a regular file (a symbolic link to one is fine) of at
// most a given size is read. The file is opened without blocking (a FIFO does not hang the
// emulator) and checked on the opened descriptor before any byte is read, and reading stops at the
// cap however much the file grows meanwhile.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavrel::emulator::internal {

// The whole file; an error naming `path` and the cause when it cannot be
// opened, is not a regular file or holds more than `max_bytes`.
platform::Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes);
// The same, but nullopt when nothing exists at `path`.
platform::Result<std::optional<std::string>> ReadRegularFileIfPresent(const std::string& path,
                                                                      std::size_t max_bytes);

// Writes all of `data` to `fd`, short writes continued; false (errno set)
// when a write fails.
bool WriteAll(int fd, std::string_view data);

}  // namespace kavrel::emulator::internal
