// Growable byte buffers and the process-wide pools that keep steady-state
// logging free of allocations: a line is built in a pooled buffer that keeps
// the capacity it grew to.
#pragma once

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::log {

class Buffer {
 public:
  static constexpr size_t kInitialCapacity = 1024;

  Buffer() { data_.reserve(kInitialCapacity); }

  void Append(std::string_view s) { data_.append(s); }
  void AppendByte(char c) { data_.push_back(c); }
  void AppendInt(int64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    data_.append(tmp, r.ptr);
  }
  void AppendUint(uint64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    data_.append(tmp, r.ptr);
  }

  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }
  size_t capacity() const { return data_.capacity(); }
  char back() const { return data_.back(); }
  std::string_view view() const { return data_; }
  void Reset() { data_.clear(); }

 private:
  std::string data_;
};

// A free list shared by all threads. Objects taken out are owned by the taker
// until given back; nothing is ever freed while the process runs, which is
// what lets records reuse memory instead of allocating it.
template <class T>
class Pool {
 public:
  T* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        T* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    return new T();
  }
  void Give(T* p) {
    std::lock_guard lock(mu_);
    free_.push_back(p);
  }

 private:
  std::mutex mu_;
  std::vector<T*> free_;  // guarded by mu_
};

// Returns buffers to the process-wide pool instead of deleting them.
struct BufferReleaser {
  void operator()(Buffer* b) const;
};
using BufferPtr = std::unique_ptr<Buffer, BufferReleaser>;

// Takes an empty buffer from the process-wide pool; freeing the
// returned pointer gives the buffer back.
BufferPtr Get();

// Raw access for encoders that keep a buffer across calls.
Buffer* TakeBuffer();
void FreeBuffer(Buffer* b);

}  // namespace kavrel::log
