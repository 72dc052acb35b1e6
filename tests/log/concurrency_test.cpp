// Eight threads log at once through one logger into the rotating file; every
// line that lands must be whole, and none may be lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/config.h"
#include "log/log.h"
#include "log/test_util.h"

namespace fs = std::filesystem;

namespace kavrel::log {
namespace {

// Each record carries its thread and sequence number, so after the run the files can be checked
// for all 8 x 1000 pairs, each found exactly once.
TEST(Concurrency, EightThreadsLeaveOnlyWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  // The process id keeps parallel runs apart, and remove_all clears what an earlier run with the
  // same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("kavrel-conc-" + std::to_string(::getpid()));
  fs::remove_all(dir);

  Config cfg;
  cfg.file.filename = (dir / "app.log").string();
  cfg.file.max_size = 1;  // 1 MiB: the run rotates a few times while threads write
  // The fixed clock gives every line the same timestamp, which lets the reader below compare a
  // constant prefix.
  const Option opts[] = {WithClock(std::make_shared<testing::ManualClock>())};
  auto built = InitLogger(cfg, opts);
  ASSERT_TRUE(built.ok());
  const Logger logger = built->logger;

  // At 300 bytes a line, 8000 lines exceed 2.4 MB, well past the 1 MiB limit.
  const std::string padding(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        logger.Info("concurrent record", {Int("thread", t), Int("seq", i), String("pad", padding)});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Closed after the join and before reading. The cast relies on InitLogger building a
  // RotatingFileSyncer when a filename is set.
  static_cast<RotatingFileSyncer&>(*built->props.syncer).file().Close();

  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      ASSERT_EQ(line.rfind("[2023/03/01 10:20:30.456 +08:00] [INFO] [concurrency_test.cpp:", 0), 0u)
          << line;
      // Prefix and tail together show that a line was neither torn nor mixed with another.
      const std::string tail = "] [pad=" + padding + "]";
      ASSERT_TRUE(line.size() > tail.size() &&
                  line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
          << line;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str() + line.find("[thread="), "[thread=%d] [seq=%d]", &t, &i),
                2);
      EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate " << t << "/" << i;
    }
  }
  // A set of 8000 distinct pairs means no record was lost, including those in rotated files.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_GT(files, 1);  // rotation happened under load
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavrel::log
