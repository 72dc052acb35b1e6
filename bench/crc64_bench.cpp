// CRC-64 throughput over a 256 MiB buffer, beside a baseline that only reads
// the same buffer summing 64-bit words (memory bandwidth), and the same CRC
// taken the way an upload takes it: through the upload body wrapper in 1 MiB
// reads. bytes_per_second of each; the ratio to the baseline is the figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/crc64.h"
#include "zub/reader.h"
#include "zub/internal/tee_reader.h"

namespace {

constexpr std::size_t kBufferSize = 256u << 20;

const std::string& buffer() {
  static const std::string data = [] {
    std::string d(kBufferSize, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i + 8 <= d.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&d[i], &x, 8);
    }
    return d;
  }();
  return data;
}

void BM_SumWords(benchmark::State& state) {
  const std::string& data = buffer();
  for (auto _ : state) {
    const char* p = data.data();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      sum += w;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SumWords)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Crc64(benchmark::State& state) {
  const std::string& data = buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavrel::platform::Crc64(0, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc64)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Crc64ThroughTeeReader(benchmark::State& state) {
  const std::string& data = buffer();
  std::unique_ptr<char[]> chunk(new char[1 << 20]);
  for (auto _ : state) {
    // The wrapper copies from its source into the transport's buffer, as the
    // upload does; the source here is memory, so the copy is in the figure.
    state.PauseTiming();
    auto source = std::make_shared<kavrel::zub::StringReader>(data);
    state.ResumeTiming();
    {
      kavrel::zub::TeeReader tee(source, std::make_shared<kavrel::zub::Crc64Digest>(),
                                 static_cast<std::int64_t>(data.size()), nullptr);
      for (;;) {
        auto n = tee.Read(chunk.get(), 1 << 20);
        if (!n.ok() || *n == 0) break;
      }
      benchmark::DoNotOptimize(tee.Crc64());
    }
    // Freeing the source's copy of the buffer is not part of the figure.
    state.PauseTiming();
    source.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc64ThroughTeeReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
