/*
 * Supplies upload bodies from files, memory and bounded views of another reader under one
 * contract: Read advances the source and returns 0 at its end. A file's position lives in its
 * descriptor, while the in-memory readers keep theirs in pos_. The free functions at the end ask a
 * reader for its length, hold that against the single-upload limit, or run the bytes through a
 * checksum, which uses them up.
 */
#include "zub/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/crc64.h"

namespace kavrel::zub {
namespace {

std::string SystemError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

}  // namespace

platform::Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return platform::Error(SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Opening a directory with O_RDONLY succeeds and only a later read would fail, so the same
    // EISDIR error is given here. A failing fstat is ignored and the reader is still opened.
    return platform::Error(SystemError("read", path, EISDIR));
  }
  return std::unique_ptr<FileReader>(new FileReader(fd.Release(), path));
}

FileReader::~FileReader() = default;

platform::Result<std::size_t> FileReader::Read(char* buffer, std::size_t size) {
  if (!fd_.valid()) return platform::Error(SystemError("read", path_, EBADF));
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that arrives before any byte is read gives EINTR, which is no failure, so the read
    // is repeated.
    if (errno != EINTR) return platform::Error(SystemError("read", path_, errno));
  }
}

platform::Status FileReader::Close() {
  if (!fd_.valid()) return platform::Status::Ok();
  if (fd_.Close() != 0) return platform::Error(SystemError("close", path_, errno));
  return platform::Status::Ok();
}

platform::Result<std::int64_t> FileReader::Position() const {
  if (!fd_.valid()) return platform::Error(SystemError("seek", path_, EBADF));
  off_t pos = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (pos < 0) return platform::Error(SystemError("seek", path_, errno));
  return static_cast<std::int64_t>(pos);
}

platform::Status FileReader::Seek(std::int64_t offset) {
  if (!fd_.valid()) return platform::Error(SystemError("seek", path_, EBADF));
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return platform::Error(SystemError("seek", path_, errno));
  }
  return platform::Status::Ok();
}

platform::Result<std::int64_t> FileReader::Stat() const {
  struct stat st {};
  if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) {
    // Without a descriptor fstat never ran and errno is stale, so EBADF is supplied instead.
    return platform::Error(SystemError("stat", path_, !fd_.valid() ? EBADF : errno));
  }
  return static_cast<std::int64_t>(st.st_size);
}

platform::Result<std::size_t> StringReader::Read(char* buffer, std::size_t size) {
  // Seek accepts positions past the end; without this test the subtraction below would wrap around
  // to a huge length.
  if (pos_ >= data_.size()) return std::size_t{0};
  std::size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

platform::Status StringReader::Seek(std::int64_t offset) {
  if (offset < 0) return platform::Error("negative position");
  pos_ = static_cast<std::size_t>(offset);
  return platform::Status::Ok();
}

platform::Result<std::size_t> BufferReader::Read(char* buffer, std::size_t size) {
  std::size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  // Once drained, the storage is emptied so that a later Write starts afresh. With 10 bytes, a
  // read of 4 leaves pos_ at 4; a read of 8 then yields 6 and resets both.
  if (pos_ == data_.size()) {
    data_.clear();
    pos_ = 0;
  }
  return n;
}

platform::Result<std::size_t> LimitedReadCloser::Read(char* buffer, std::size_t size) {
  // With a limit of 10 and a longer source, reads of 4 yield 4, 4 and 2, then 0 without touching
  // the underlying reader.
  if (remaining_ <= 0) return std::size_t{0};
  size =
      static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), remaining_));
  KAVREL_ASSIGN_OR_RETURN(std::size_t n, reader_->Read(buffer, size));
  remaining_ -= static_cast<std::int64_t>(n);
  return n;
}

platform::Status LimitedReadCloser::Close() { return reader_->Close(); }

platform::Result<std::int64_t> FileReader::UploadLength() const {
  auto size = Stat();
  if (!size.ok()) return platform::Error("can't get reader length: " + size.error().Message());
  return size.value();
}

platform::Result<std::int64_t> GetReaderLen(const Reader& reader) { return reader.UploadLength(); }

platform::Status CheckReaderLen(const Reader& reader) {
  auto length = GetReaderLen(reader);
  // Exactly 5368709120 bytes still pass.
  if (length.ok() && length.value() > kSingleUploadLimit) {
    return platform::Error("The single object size you upload can not be larger than 5GB");
  }
  return platform::Status::Ok();
}

// Reads on from the current position, so a caller that needs the bytes again must seek back.
platform::Result<std::uint64_t> Crc64OfReader(Reader& reader) {
  std::vector<char> buffer(256 * 1024);
  platform::Crc64Hash hash;
  for (;;) {
    KAVREL_ASSIGN_OR_RETURN(std::size_t n, reader.Read(buffer.data(), buffer.size()));
    if (n == 0) break;
    hash.Update(buffer.data(), n);
  }
  return hash.Value();
}

}  // namespace kavrel::zub
