/*
 * Opens local files for upload, cuts them into numbered parts, computes CRC-64 checksums and
 * streams byte ranges as request bodies. A LocalFile fixes its descriptor and size on opening;
 * splitting works from that size, while checksums and readers use positioned reads on the
 * descriptor, so several parts can be read at once. Each reader keeps its own position and shares
 * ownership of the file, which therefore stays open until its last user lets go.
 */
#include "zub/upload_parts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crc64.h"

namespace kavrel::zub {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// The error number is passed in as a value, so later library calls cannot change it before it is
// formatted.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string_view FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

}  // namespace

Result<std::shared_ptr<const LocalFile>> LocalFile::Open(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come; O_NOCTTY keeps a terminal from becoming ours.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return SysError("open", path, errno);
  // Owns the descriptor from here on, so each early return below closes it.
  platform::UniqueFd fd(raw);
  struct stat st {};
  // Asks about the open descriptor, not the path, so type and size belong to the very file that
  // will be read even if the path is replaced.
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("{} is a {}, not a regular file", path, FileKind(st.st_mode)));
  }
  // Non-blocking mode was needed only for the open; it is removed while the other status flags are
  // kept.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return SysError("fcntl", path, errno);
  }
  std::shared_ptr<const LocalFile> file(
      new LocalFile(fd.Release(), path, static_cast<std::int64_t>(st.st_size)));
  return file;
}

LocalFile::~LocalFile() = default;

Result<std::size_t> LocalFile::ReadAt(char* buffer, std::size_t size, std::int64_t offset) const {
  // Only an interrupted call is repeated. Fewer bytes than requested is a valid answer, so callers
  // advance by the returned count.
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error(fmt::format("read: {}", std::strerror(errno)));
  }
}

Result<SplitResult> SplitSizeIntoChunks(std::int64_t size, std::int64_t part_size) {
  std::int64_t full = 0;
  if (part_size > 0) {
    if (part_size < kMiB) return Error("partSize>=1048576 is required");
    full = size / part_size;
    // Counts full parts only: 9999 of them plus a remainder make 10000 and still pass.
    if (full > kMaxFullParts) return Error("Too many parts, out of 10000");
  } else {
    // Doubles the size until the full parts fit. For 200 GiB, 16 MiB would give 12800 parts, so 32
    // MiB is used and gives 6400.
    part_size = kDefaultPartSize;
    while (size / part_size > kMaxFullParts) part_size *= 2;
    full = size / part_size;
  }
  SplitResult out;
  out.size = size;
  out.chunks.reserve(static_cast<std::size_t>(full + 1));
  for (std::int64_t i = 1; i <= full; ++i) {
    Chunk c;
    c.number = static_cast<int>(i);
    c.offset = (i - 1) * part_size;
    c.size = part_size;
    out.chunks.push_back(std::move(c));
  }
  // 40 MiB in 16 MiB parts gives two full parts and a third of 8 MiB at offset 32 MiB. An exact
  // multiple adds no remainder, and a size of 0 gives no chunks.
  if (size % part_size != 0) {
    Chunk c;
    c.number = static_cast<int>(full + 1);
    c.offset = full * part_size;
    c.size = size % part_size;
    out.chunks.push_back(std::move(c));
  }
  out.count = static_cast<int>(out.chunks.size());
  return out;
}

Result<SplitResult> SplitFileIntoChunks(const std::string& file_path, std::int64_t part_size) {
  if (file_path.empty()) return Error("filePath invalid");
  KAVREL_ASSIGN_OR_RETURN(std::shared_ptr<const LocalFile> file, LocalFile::Open(file_path));
  return SplitSizeIntoChunks(file->size(), part_size);
}

Result<std::uint64_t> Crc64OfFd(int fd) {
  constexpr std::size_t kStep = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kStep]);
  platform::Crc64Hash crc;
  for (;;) {
    // Advances the descriptor's own position, unlike Crc64OfFile, which leaves it alone.
    ssize_t n = ::read(fd, buffer.get(), kStep);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    crc.Update(buffer.get(), static_cast<std::size_t>(n));
  }
  return crc.Value();
}

Result<std::uint64_t> Crc64OfFile(const LocalFile& file) {
  constexpr std::size_t kStep = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kStep]);
  platform::Crc64Hash crc;
  // Stops at the size taken on opening, so bytes appended since then are not counted.
  for (std::int64_t done = 0; done < file.size();) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(file.size() - done, kStep));
    KAVREL_ASSIGN_OR_RETURN(std::size_t n, file.ReadAt(buffer.get(), want, done));
    if (n == 0) return Error("unexpected EOF");
    crc.Update(buffer.get(), n);
    done += static_cast<std::int64_t>(n);
  }
  return crc.Value();
}

Result<std::shared_ptr<FileSectionReader>> FileSectionReader::Open(const std::string& path,
                                                                   std::int64_t offset,
                                                                   std::int64_t size) {
  KAVREL_ASSIGN_OR_RETURN(std::shared_ptr<const LocalFile> file, LocalFile::Open(path));
  return std::make_shared<FileSectionReader>(std::move(file), offset, size);
}

Result<std::size_t> FileSectionReader::Read(char* buffer, std::size_t size) {
  if (!file_) return Error("read of a closed file");
  const std::int64_t left = size_ - pos_;
  if (left <= 0 || size == 0) return std::size_t{0};
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(size)));
  KAVREL_ASSIGN_OR_RETURN(std::size_t n, file_->ReadAt(buffer, want, offset_ + pos_));
  // A file that shrank under us would otherwise send a short body.
  if (n == 0) return Error("unexpected EOF");
  pos_ += static_cast<std::int64_t>(n);
  return n;
}

Status FileSectionReader::Close() {
  // Gives up only this reader's share; other readers of the same file carry on, while Read here
  // fails from now on.
  file_.reset();
  return {};
}

Status LocalFileBody::Seek(std::int64_t offset) {
  if (!file_) return Error("seek of a closed file");
  // The end itself is a valid position, from which the next Read returns 0.
  if (offset < 0 || offset > size_) {
    return Error(fmt::format("seek: offset {} out of range", offset));
  }
  pos_ = offset;
  return {};
}

}  // namespace kavrel::zub
