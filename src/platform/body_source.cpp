/*
 * Hands out body bytes on demand: a Read fills at most the asked number of bytes, advances the
 * position by what it delivered and returns that count, with 0 at the end. The string and file
 * sources rewind by setting that position back to zero, so the same bytes can be sent again. The
 * observing wrapper reports the bytes its inner source delivered and passes errors on unseen.
 */
#include "platform/body_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavrel::platform {

Result<std::size_t> StringSource::Read(char* buffer, std::size_t size) {
  const std::size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::shared_ptr<FileRangeSource>> FileRangeSource::Open(
    const std::string& path, std::uint64_t offset, std::optional<std::uint64_t> length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return Error("stat " + path + ": " + std::strerror(err));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The offset is ruled out first, so size - offset cannot wrap, as offset + length could. For a
  // 100-byte file and offset 40, length 60 passes and 61 fails.
  if (offset > size || (length && *length > size - offset)) {
    return Error(path + ": range beyond the end of the file (" + std::to_string(size) + " bytes)");
  }
  const std::uint64_t len = length ? *length : size - offset;
  return std::shared_ptr<FileRangeSource>(new FileRangeSource(fd.Release(), path, offset, len));
}

FileRangeSource::~FileRangeSource() = default;

Result<std::size_t> FileRangeSource::Read(char* buffer, std::size_t size) {
  const std::uint64_t left = length_ - done_;
  if (left == 0) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buffer, want, static_cast<off_t>(offset_ + done_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + path_ + ": " + std::strerror(errno));
    if (n == 0) {
      return Error("read " + path_ + ": file ended at byte " + std::to_string(offset_ + done_) +
                   ", before the " + std::to_string(length_) + " bytes of the range");
    }
    done_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

Result<std::size_t> ObservedSource::Read(char* buffer, std::size_t size) {
  auto n = inner_->Read(buffer, size);
  if (!n.ok()) return n;
  if (*n > 0) {
    bytes_ += *n;
    if (on_data_) on_data_(std::string_view(buffer, *n));
  }
  return n;
}

Status ObservedSource::Rewind() {
  // The inner source goes first: if it cannot rewind, the count and the observer's state still
  // match what was sent.
  KAVREL_RETURN_IF_ERROR(inner_->Rewind());
  bytes_ = 0;
  if (on_rewind_) on_rewind_();
  return Status::Ok();
}

}  // namespace kavrel::platform
