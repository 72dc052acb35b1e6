// Records per second through the text encoder into a discarding sink, beside
// a baseline that only copies an already formatted line of the same length
// into a pooled buffer and the same sink. items_per_second is records/s.
#include <benchmark/benchmark.h>

#include <string>

#include "log/buffer.h"
#include "log/config.h"
#include "log/core.h"

namespace {

using namespace kavrel::log;  // NOLINT

class DiscardSink final : public WriteSyncer {
 public:
  kavrel::platform::Status Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    bytes_ += bytes.size();
    return {};
  }
  kavrel::platform::Status Sync() override { return {}; }
  size_t bytes_ = 0;
};

class CaptureSink final : public WriteSyncer {
 public:
  kavrel::platform::Status Write(std::string_view bytes) override {
    last.assign(bytes);
    return {};
  }
  kavrel::platform::Status Sync() override { return {}; }
  std::string last;
};

class Part final : public ObjectMarshaler {
 public:
  kavrel::platform::Status MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddString("bucket", "example-bucket");
    enc.AddInt64("partNumber", 12);
    enc.AddBool("done", true);
    return {};
  }
};

const std::string kKey = "dir/a.txt";
const Part kPart;

void LogSimple(const Logger& l) {
  l.Info("list objects finished",
         {Bool("isTruncated", false), Int("limit", 1000), String("zubKey", kKey)});
}
void LogNested(const Logger& l) {
  l.Info("upload part finished", {Object("part", kPart), Int("retry", 2), String("zubKey", kKey)});
}

Logger Make(std::shared_ptr<WriteSyncer> sink) {
  auto built = InitLoggerWithWriteSyncer(Config{}, std::move(sink));
  return built->logger;
}

template <void (*LogOne)(const Logger&)>
void BM_Record(benchmark::State& state) {
  auto sink = std::make_shared<DiscardSink>();
  const Logger logger = Make(sink);
  for (auto _ : state) LogOne(logger);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(sink->bytes_));
}

// The same sink and a line of the same length, formatted once up front.
template <void (*LogOne)(const Logger&)>
void BM_CopyBaseline(benchmark::State& state) {
  auto capture = std::make_shared<CaptureSink>();
  LogOne(Make(capture));
  const std::string line = capture->last;
  DiscardSink sink;
  for (auto _ : state) {
    BufferPtr b = Get();
    b->Append(line);
    (void)sink.Write(b->view());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes_));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

BENCHMARK(BM_Record<LogSimple>)->Name("BM_SimpleRecord");
BENCHMARK(BM_CopyBaseline<LogSimple>)->Name("BM_SimpleRecordCopyBaseline");
BENCHMARK(BM_Record<LogNested>)->Name("BM_NestedRecord");
BENCHMARK(BM_CopyBaseline<LogNested>)->Name("BM_NestedRecordCopyBaseline");

}  // namespace

BENCHMARK_MAIN();
