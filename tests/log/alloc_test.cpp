// Steady-state logging allocates nothing: lines are built in pooled buffers
// and pooled encoders. Counted by replacing the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "log/config.h"
#include "log/log.h"
#include "log/test_util.h"

// GCC sees the replaced operator new and delete inlined into one another and
// takes malloc/free inside them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kavrel::log {
namespace {

class DiscardSink final : public WriteSyncer {
 public:
  platform::Status Write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  platform::Status Sync() override { return {}; }
  size_t bytes_ = 0;
};

class Pair final : public ObjectMarshaler {
 public:
  platform::Status MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddString("bucket", "b1");
    enc.AddInt64("parts", 12);
    return {};
  }
};

template <class F>
long CountAllocations(F&& f) {
  g_allocations = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_allocations.load();
}

TEST(Allocations, SteadyStateRecordsAllocateNothing) {
  auto sink = std::make_shared<DiscardSink>();
  auto built = InitLoggerWithWriteSyncer(Config{}, sink);  // the real clock and zone
  ASSERT_TRUE(built.ok());
  const Logger logger = built->logger;
  const Logger with_context = logger.With({String("op", "upload"), Int("worker", 3)});
  const std::string key = "dir/some/fairly/long/object/key/name.txt";
  const Pair pair;
  auto log_some = [&] {
    for (int i = 0; i < 1000; ++i) {
      logger.Info("list objects finished",
                  {Bool("isTruncated", false), Int("limit", 1000), String("zubKey", key)});
      with_context.Info("part done",
                        {Object("part", pair), Duration("took", std::chrono::milliseconds(i)),
                         Float64("ratio", 0.25 * i), NilErr()});
      logger.Debug("filtered out", {String("k", key)});
    }
  };
  log_some();  // warm the pools
  EXPECT_EQ(CountAllocations(log_some), 0);
  EXPECT_GT(sink->bytes_, 0u);
}

}  // namespace
}  // namespace kavrel::log
