// Building blocks of the multipart upload: cutting a file into numbered
// parts, a body source that streams one part straight from the file, and the
// bounded blocking queue that joins the producer, the workers and the
// collecting thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/result.h"
#include "zub/reader.h"

namespace kavrel::zub {

inline constexpr std::int64_t kMiB = 1048576;
// Automatic part size before doubling.
inline constexpr std::int64_t kDefaultPartSize = 16 * kMiB;
// The service accepts part numbers 1 to 10000: at most 9999 full parts plus
// one remainder.
inline constexpr std::int64_t kMaxFullParts = 9999;

// One part of the file.
struct Chunk {
  int number = 0;           // 1-based part number
  std::int64_t offset = 0;  // byte offset in the file
  std::int64_t size = 0;    // byte count
  bool done = false;        // the service already holds this part
  std::string etag;         // its ETag when Done
};

struct SplitResult {
  std::int64_t size = 0;
  std::vector<Chunk> chunks;
  int count = 0;
};

// A local file opened once for an upload. Its size is taken when it is
// opened, and every read of the upload (the checksum, each part, each retry)
// goes through this one descriptor with pread, so the upload sends one file
// even when its path is renamed or replaced meanwhile. Thread-safe: pread
// keeps no shared file position.
class LocalFile {
 public:
  // Opens `path` for reading. Only a regular file is accepted (a symbolic
  // link to one is followed); anything else is refused with
  // "<path> is a <kind>, not a regular file". The open never waits, not even
  // for a FIFO without a writer. Open failures read "open <path>: <cause>".
  static platform::Result<std::shared_ptr<const LocalFile>> Open(const std::string& path);
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  const std::string& path() const { return path_; }
  std::int64_t size() const { return size_; }

  // Up to `size` bytes at `offset`; 0 at the end of the file.
  platform::Result<std::size_t> ReadAt(char* buffer, std::size_t size, std::int64_t offset) const;

 private:
  LocalFile(int fd, std::string path, std::int64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  platform::UniqueFd fd_;
  std::string path_;
  std::int64_t size_;
};

// Cuts `size` bytes into parts of `partSize` bytes (automatic when 0 or less).
// The arithmetic of SplitFileIntoChunks, without a file.
platform::Result<SplitResult> SplitSizeIntoChunks(std::int64_t size, std::int64_t part_size);

// Cuts the file at `filePath` into parts (its size is read, nothing else).
platform::Result<SplitResult> SplitFileIntoChunks(const std::string& file_path,
                                                  std::int64_t part_size);

// CRC-64/XZ of everything from the current position of `fd` to the end,
// read in bounded steps.
platform::Result<std::uint64_t> Crc64OfFd(int fd);

// CRC-64/XZ of the file's first size() bytes, read in bounded steps; a file
// that has shrunk since it was opened fails with "unexpected EOF".
platform::Result<std::uint64_t> Crc64OfFile(const LocalFile& file);

// Streams bytes [offset, offset + size) of an opened file with pread, so
// parts never share a file position and a part is never held in memory
// whole. Close (or destruction) lets go of the file. Cannot move back: a
// part request that fails is sent again with a new reader.
class FileSectionReader : public FixedLengthReader {
 public:
  // Opens `path` for reading (as LocalFile::Open).
  static platform::Result<std::shared_ptr<FileSectionReader>> Open(const std::string& path,
                                                                   std::int64_t offset,
                                                                   std::int64_t size);
  FileSectionReader(std::shared_ptr<const LocalFile> file, std::int64_t offset, std::int64_t size)
      : file_(std::move(file)), offset_(offset), size_(size) {}
  FileSectionReader(const FileSectionReader&) = delete;
  FileSectionReader& operator=(const FileSectionReader&) = delete;

  // Bytes it may still yield.
  std::int64_t Size() const override { return size_ - pos_; }
  platform::Result<std::size_t> Read(char* buffer, std::size_t size) override;
  platform::Status Close() override;

 protected:
  std::shared_ptr<const LocalFile> file_;
  std::int64_t offset_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
};

// The whole of an opened file as the body of a single put: like a section,
// but it can move back, so a failed attempt is sent again from its start.
class LocalFileBody final : public FileSectionReader {
 public:
  explicit LocalFileBody(std::shared_ptr<const LocalFile> file)
      : FileSectionReader(file, 0, file->size()) {}
  bool CanSeek() const override { return true; }
  platform::Result<std::int64_t> Position() const override { return pos_; }
  platform::Status Seek(std::int64_t offset) override;
};

// A blocking FIFO of bounded capacity. Push waits while the queue is full;
// Pop waits while it is empty and open. Thread-safe.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue was closed (the item is dropped).
  bool Push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The next item; nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Wakes every waiter; queued items can still be taken.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Closes the queue and drops what it still holds: used when the consumers
  // are to stop early.
  void Abort() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace kavrel::zub
