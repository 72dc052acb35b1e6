// Ready-made request body sources: bytes held in memory, a range of a file
// read as it is sent, and a wrapper that sees every byte on its way out (to
// count it or feed a checksum such as CRC-64 or MD5).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/http.h"
#include "platform/result.h"

namespace kavrel::platform {

// The bytes of a string. Rewindable.
class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  std::optional<std::uint64_t> Length() const override { return data_.size(); }
  Result<std::size_t> Read(char* buffer, std::size_t size) override;
  bool CanRewind() const override { return true; }
  Status Rewind() override {
    pos_ = 0;
    return Status::Ok();
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Bytes [offset, offset + length) of a file, read with pread so several
// sources may share nothing but the path. Rewindable. A file that turns out
// shorter than the range while it is read fails the read (the announced
// length can no longer be met).
class FileRangeSource final : public BodySource {
 public:
  // `length` nullopt: up to the end of the file as it is now. Fails when the
  // file cannot be opened or the range lies beyond its end.
  static Result<std::shared_ptr<FileRangeSource>> Open(const std::string& path,
                                                       std::uint64_t offset = 0,
                                                       std::optional<std::uint64_t> length = {});
  ~FileRangeSource() override;
  FileRangeSource(const FileRangeSource&) = delete;
  FileRangeSource& operator=(const FileRangeSource&) = delete;

  std::optional<std::uint64_t> Length() const override { return length_; }
  Result<std::size_t> Read(char* buffer, std::size_t size) override;
  bool CanRewind() const override { return true; }
  Status Rewind() override {
    done_ = 0;
    return Status::Ok();
  }

 private:
  FileRangeSource(int fd, std::string path, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), path_(std::move(path)), offset_(offset), length_(length) {}

  UniqueFd fd_;
  std::string path_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t done_ = 0;
};

// Passes another source through and shows every byte read to `on_data`; a
// rewind calls `on_rewind` (reset the digest there) and rewinds the inner
// source. Counts the bytes read since the last rewind.
class ObservedSource final : public BodySource {
 public:
  using DataFunc = std::function<void(std::string_view)>;
  using RewindFunc = std::function<void()>;

  ObservedSource(std::shared_ptr<BodySource> inner, DataFunc on_data, RewindFunc on_rewind = {})
      : inner_(std::move(inner)), on_data_(std::move(on_data)), on_rewind_(std::move(on_rewind)) {}

  std::optional<std::uint64_t> Length() const override { return inner_->Length(); }
  Result<std::size_t> Read(char* buffer, std::size_t size) override;
  bool CanRewind() const override { return inner_->CanRewind(); }
  Status Rewind() override;

  std::uint64_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodySource> inner_;
  DataFunc on_data_;
  RewindFunc on_rewind_;
  std::uint64_t bytes_ = 0;
};

}  // namespace kavrel::platform
