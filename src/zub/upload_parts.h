// Building blocks of the multipart upload: cutting a file into numbered
// parts, a body source that streams one part straight from the file, and the
// bounded blocking queue that joins the producer, the workers and the
// collecting thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  int Number = 0;           // 1-based part number
  std::int64_t OffSet = 0;  // byte offset in the file
  std::int64_t Size = 0;    // byte count
  bool Done = false;        // the service already holds this part
  std::string ETag;         // its ETag when Done
};

struct SplitResult {
  std::int64_t size = 0;
  std::vector<Chunk> chunks;
  int count = 0;
};

// Cuts `size` bytes into parts of `partSize` bytes (automatic when 0 or less).
// The arithmetic of SplitFileIntoChunks, without a file.
platform::Result<SplitResult> splitSizeIntoChunks(std::int64_t size, std::int64_t partSize);

// Cuts the file at `filePath` into parts (its size is read, nothing else).
platform::Result<SplitResult> SplitFileIntoChunks(const std::string& filePath,
                                                  std::int64_t partSize);

// CRC-64/XZ of everything from the current position of `fd` to the end,
// read in bounded steps.
platform::Result<std::uint64_t> crc64OfFd(int fd);

// Streams bytes [offset, offset + size) of a file with pread, so parts never
// share a file position and a part is never held in memory whole. Owns the
// descriptor; Close (or destruction) releases it. Cannot move back: a part
// request that fails is sent again by opening the file anew.
class fileSectionReader final : public FixedLengthReader {
 public:
  // Opens `path` for reading.
  static platform::Result<std::shared_ptr<fileSectionReader>> Open(const std::string& path,
                                                                   std::int64_t offset,
                                                                   std::int64_t size);
  ~fileSectionReader() override;
  fileSectionReader(const fileSectionReader&) = delete;
  fileSectionReader& operator=(const fileSectionReader&) = delete;

  // Bytes it may still yield.
  std::int64_t Size() const override { return size_ - pos_; }
  platform::Result<std::size_t> Read(char* buffer, std::size_t size) override;
  platform::Status Close() override;

 private:
  fileSectionReader(int fd, std::int64_t offset, std::int64_t size)
      : fd_(fd), offset_(offset), size_(size) {}
  int fd_;
  std::int64_t offset_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
};

// A blocking FIFO of bounded capacity. Push waits while the queue is full;
// Pop waits while it is empty and open. Thread-safe.
template <class T>
class boundedQueue {
 public:
  explicit boundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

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
