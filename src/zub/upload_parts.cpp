#include "zub/upload_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/crc64.h"

namespace kavrel::zub {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Closes a descriptor on every return.
class fdGuard {
 public:
  explicit fdGuard(int fd) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<int> openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  return fd;
}

}  // namespace

Result<SplitResult> splitSizeIntoChunks(std::int64_t size, std::int64_t partSize) {
  std::int64_t full = 0;
  if (partSize > 0) {
    if (partSize < kMiB) return Error("partSize>=1048576 is required");
    full = size / partSize;
    if (full > kMaxFullParts) return Error("Too many parts, out of 10000");
  } else {
    partSize = kDefaultPartSize;
    while (size / partSize > kMaxFullParts) partSize *= 2;
    full = size / partSize;
  }
  SplitResult out;
  out.size = size;
  out.chunks.reserve(static_cast<std::size_t>(full + 1));
  for (std::int64_t i = 1; i <= full; ++i) {
    Chunk c;
    c.Number = static_cast<int>(i);
    c.OffSet = (i - 1) * partSize;
    c.Size = partSize;
    out.chunks.push_back(std::move(c));
  }
  if (size % partSize != 0) {
    Chunk c;
    c.Number = static_cast<int>(full + 1);
    c.OffSet = full * partSize;
    c.Size = size % partSize;
    out.chunks.push_back(std::move(c));
  }
  out.count = static_cast<int>(out.chunks.size());
  return out;
}

Result<SplitResult> SplitFileIntoChunks(const std::string& filePath, std::int64_t partSize) {
  if (filePath.empty()) return Error("filePath invalid");
  KAVREL_ASSIGN_OR_RETURN(int raw, openForReading(filePath));
  fdGuard fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", filePath, errno);
  return splitSizeIntoChunks(static_cast<std::int64_t>(st.st_size), partSize);
}

Result<std::uint64_t> crc64OfFd(int fd) {
  constexpr std::size_t kStep = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kStep]);
  platform::Crc64Hash crc;
  for (;;) {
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

Result<std::shared_ptr<fileSectionReader>> fileSectionReader::Open(const std::string& path,
                                                                   std::int64_t offset,
                                                                   std::int64_t size) {
  KAVREL_ASSIGN_OR_RETURN(int fd, openForReading(path));
  return std::shared_ptr<fileSectionReader>(new fileSectionReader(fd, offset, size));
}

fileSectionReader::~fileSectionReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> fileSectionReader::Read(char* buffer, std::size_t size) {
  if (fd_ < 0) return Error("read of a closed file");
  const std::int64_t left = size_ - pos_;
  if (left <= 0 || size == 0) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::int64_t>(left, static_cast<std::int64_t>(size)));
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, want, static_cast<off_t>(offset_ + pos_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read: {}", std::strerror(errno)));
    }
    // A file that shrank under us would otherwise send a short body.
    if (n == 0) return Error("unexpected EOF");
    pos_ += n;
    return static_cast<std::size_t>(n);
  }
}

Status fileSectionReader::Close() {
  if (fd_ >= 0) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error(fmt::format("close: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace kavrel::zub
