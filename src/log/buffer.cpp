#include "log/buffer.h"

namespace kavrel::log {
namespace {

// A buffer that once held a huge line is not kept: the pool would pin that
// memory for the rest of the run.
constexpr size_t kMaxPooledCapacity = size_t{1} << 20;

// Never destroyed, so records logged from static destructors still work.
Pool<Buffer>& BufferPool() {
  static auto* pool = new Pool<Buffer>();
  return *pool;
}

}  // namespace

Buffer* TakeBuffer() {
  Buffer* b = BufferPool().Take();
  b->Reset();
  return b;
}

void FreeBuffer(Buffer* b) {
  if (b == nullptr) return;
  if (b->capacity() > kMaxPooledCapacity) {
    delete b;
    return;
  }
  BufferPool().Give(b);
}

void BufferReleaser::operator()(Buffer* b) const { FreeBuffer(b); }

BufferPtr Get() { return BufferPtr(TakeBuffer()); }

}  // namespace kavrel::log
