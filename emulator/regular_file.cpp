/*
 * Reads small files whole under a size cap and writes buffers to a descriptor in full. Both
 * readers go through ReadRegularFileIfPresent, which checks the kind and size of the opened
 * descriptor before its read loop and tells a missing file from other failures; ReadRegularFile
 * turns the missing case into an error.
 */
#include "emulator/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavrel::emulator::internal {

platform::Result<std::optional<std::string>> ReadRegularFileIfPresent(const std::string& path,
                                                                      std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A symbolic link whose target is gone also gives ENOENT, so it counts as absent.
    if (errno == ENOENT) return std::optional<std::string>();
    return platform::Error("cannot open " + path + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return platform::Error("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return platform::Error(path + " is not a regular file");
  const std::string too_large = path + " is larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return platform::Error(too_large);
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Error("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    // The size from fstat is only a first check: with a cap of 10, a file of 8 bytes that grows to
    // 12 passes it and is refused here.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return platform::Error(too_large);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

platform::Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  KAVREL_ASSIGN_OR_RETURN(auto text, ReadRegularFileIfPresent(path, max_bytes));
  if (!text) return platform::Error("cannot open " + path + ": " + std::strerror(ENOENT));
  return std::move(*text);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since repeating it might never end.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kavrel::emulator::internal
