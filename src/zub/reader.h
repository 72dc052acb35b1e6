// Byte streams handed to uploads. A Reader yields bytes once; the kinds below
// tell an upload how long a body is and whether it can be read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace kavrel::zub {

// A source of bytes. Not thread-safe: one reader belongs to one upload.
class Reader {
 public:
  virtual ~Reader() = default;
  // Copies up to `size` bytes into `buffer`; 0 means the end of the stream.
  virtual platform::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Releases what the reader holds; readers without anything to release do
  // nothing.
  virtual platform::Status Close() { return platform::Status::Ok(); }
  // Whether Seek/Position work (a retried upload moves back to its start).
  virtual bool CanSeek() const { return false; }
  virtual platform::Result<std::int64_t> Position() const {
    return platform::Error("reader cannot seek");
  }
  virtual platform::Status Seek(std::int64_t /*offset*/) {
    return platform::Error("reader cannot seek");
  }
  // The length of an upload of this reader's bytes; an error for a reader
  // that cannot tell it.
  virtual platform::Result<std::int64_t> UploadLength() const {
    return platform::Error("can't get reader content length, unkown reader type");
  }
  // Whether an upload declares that length as its Content-Length (otherwise
  // only the caller's declared length is sent).
  virtual bool DeclaresLength() const { return false; }
};

// A reader that reports a fixed size (the upload body wrapper is one).
class FixedLengthReader : public Reader {
 public:
  virtual std::int64_t Size() const = 0;
  platform::Result<std::int64_t> UploadLength() const override { return Size(); }
};

// An open local file, read from its current position. Seekable; its length
// for an upload is the file's size, whatever the read position.
class FileReader final : public Reader {
 public:
  // Opens `path` for reading; the error text is the system's, naming the path.
  static platform::Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  platform::Result<std::size_t> Read(char* buffer, std::size_t size) override;
  platform::Status Close() override;
  bool CanSeek() const override { return true; }
  platform::Result<std::int64_t> Position() const override;
  platform::Status Seek(std::int64_t offset) override;
  // The file's size from its metadata.
  platform::Result<std::int64_t> Stat() const;
  // The whole file's size, whatever the read position.
  platform::Result<std::int64_t> UploadLength() const override;
  bool DeclaresLength() const override { return true; }
  const std::string& path() const { return path_; }

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  std::string path_;
};

// A reader over bytes in memory (text or a byte array). Seekable.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  platform::Result<std::size_t> Read(char* buffer, std::size_t size) override;
  bool CanSeek() const override { return true; }
  platform::Result<std::int64_t> Position() const override {
    return static_cast<std::int64_t>(pos_);
  }
  platform::Status Seek(std::int64_t offset) override;
  // Bytes not yet read (0 when the position is past the end).
  std::int64_t Len() const {
    return pos_ >= data_.size() ? 0 : static_cast<std::int64_t>(data_.size() - pos_);
  }
  platform::Result<std::int64_t> UploadLength() const override { return Len(); }
  bool DeclaresLength() const override { return true; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// An in-memory byte buffer that is consumed as it is read. Not seekable.
class BufferReader final : public Reader {
 public:
  explicit BufferReader(std::string data = "") : data_(std::move(data)) {}
  void Write(std::string_view bytes) { data_.append(bytes); }
  platform::Result<std::size_t> Read(char* buffer, std::size_t size) override;
  std::int64_t Len() const { return static_cast<std::int64_t>(data_.size() - pos_); }
  platform::Result<std::int64_t> UploadLength() const override { return Len(); }
  bool DeclaresLength() const override { return true; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A bounded view of another reader: yields at most `limit` bytes in all,
// then end-of-stream. Closing it closes the underlying reader.
class LimitedReadCloser final : public Reader {
 public:
  LimitedReadCloser(std::shared_ptr<Reader> reader, std::int64_t limit)
      : reader_(std::move(reader)), remaining_(limit) {}
  platform::Result<std::size_t> Read(char* buffer, std::size_t size) override;
  platform::Status Close() override;
  // Bytes it may still yield.
  std::int64_t Remaining() const { return remaining_; }
  platform::Result<std::int64_t> UploadLength() const override { return remaining_; }

 private:
  std::shared_ptr<Reader> reader_;
  std::int64_t remaining_;
};

// The largest body of a single upload request (5 GiB).
inline constexpr std::int64_t kSingleUploadLimit = 5368709120LL;

// Length of a body as its reader tells it (Reader::UploadLength); errors
// for readers of unknown length ("can't get reader content length, unkown
// reader type") and files whose size cannot be read ("can't get reader
// length: ...").
platform::Result<std::int64_t> GetReaderLen(const Reader& reader);
// Refuses a body longer than 5 GiB; an unknown length passes.
platform::Status CheckReaderLen(const Reader& reader);
// CRC-64/XZ of everything the reader yields.
platform::Result<std::uint64_t> Crc64OfReader(Reader& reader);

}  // namespace kavrel::zub
