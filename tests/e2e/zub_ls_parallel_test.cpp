// `zub ls --parallel N` through the built binary against the storage
// emulator: whatever N, the same output, exit status and log records.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_cli.h"
#include "emulator/emulator.h"

namespace kavrel::e2e {
namespace {

using emulator::ZubFault;

// Runs each recursive listing with --parallel 1, 4 and 16 and requires the later outcomes to equal
// the first in exit status, both output streams and log records. Request ids and other text that
// varies between runs is replaced or removed first, so plain equality is enough. The cases cover a
// hierarchical and a flat bucket holding the same keys, with filters, limits and scripted
// failures. A separate test covers values outside the accepted range.
constexpr const char* kPnsBucket = "pns-1250000";
constexpr const char* kFlatBucket = "flat-1250000";
constexpr const char* kRegion = "ap-guangzhou";

// The log's records without what differs from run to run: the time, the
// place in the code that wrote them, stacks and request ids.
std::vector<std::string> Records(const std::string& log) {
  // Keeps the level and drops the bracketed fields on either side of it: "[t] [INFO] [f:1] text"
  // becomes "[INFO] text".
  static const std::regex kHead(R"(^\[[^\]]*\] (\[[A-Z]+\]) \[[^\]]*\] )");
  static const std::regex kStack(R"( \[stack="[^"]*"\])");
  // The label stays and only the hexadecimal id goes, so "TraceId: 1a2b" becomes "TraceId: -" and
  // a record that lacks the id still differs.
  static const std::regex kIds(R"((RequestId|TraceId): [0-9a-f]+)");
  std::vector<std::string> records;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, kHead, "$1 ");
    line = std::regex_replace(line, kStack, "");
    records.push_back(std::regex_replace(line, kIds, "$1: -"));
  }
  return records;
}

std::string WithoutIds(const std::string& text) {
  static const std::regex kIds(R"((RequestId|TraceId): [0-9a-f]+)");
  return std::regex_replace(text, kIds, "$1: -");
}

class ZubLsParallelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_.CliConfigYaml());
  }

  // One run's outcome as the comparisons see it.
  struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::vector<std::string> records;
  };
  Outcome Ls(const std::string& bucket, std::vector<std::string> extra) {
    // Keeps records of an earlier run out of this outcome. remove_all does not fail when the
    // directory is absent, as it may be before the first run.
    std::filesystem::remove_all(box_.work() / "log");
    std::vector<std::string> args{"zub",   "ls", "--bucket-name", bucket, "--bucket-region",
                                  kRegion, "-c", config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliResult r = box_.Run(
        args, "", {{"KAVREL_ZUB_DOMAIN", emu_.zub_domain()}, {"KAVREL_ZUB_SCHEME", "http"}});
    return Outcome{.exit_code = r.exit_code,
                   .out = r.out,
                   .err = WithoutIds(r.err),
                   .records = Records(box_.LogText())};
  }

  // Writes 10 deep, 40 wide, 11 odd and 1500 big keys, 1561 in all. The limits in the cases depend
  // on these numbers and on the sort order of the names, so a change here can move where a limit
  // falls.
  void Fill(const std::string& bucket) {
    std::vector<std::string> keys;
    // Builds a chain with one key per level: deep/l0/k, deep/l0/l1/k and so on, ten levels down.
    std::string deep = "deep/";
    for (int level = 0; level < 10; ++level) {
      deep += "l" + std::to_string(level) + "/";
      keys.push_back(deep + "k");
    }
    for (int d = 0; d < 20; ++d) {
      // Adding 10 keeps the numbers at two digits, w10 to w29, so the filter "^wide/w1" takes out
      // exactly the first ten directories.
      keys.push_back("wide/w" + std::to_string(10 + d) + "/a");
      keys.push_back("wide/w" + std::to_string(10 + d) + "/sub/b");
    }
    // Includes keys that end in a slash, the name "a" as both an object and a directory, and "a0",
    // which sorts right after "a/". "pct%41/x" would turn into "pctA/x" if it were decoded once
    // too often.
    for (const char* k : {"empty/", "empty/inner/", "a", "a/x", "a0", "m/1", "m/n/2", "sp ace/a+b",
                          "pct%41/x", "\xC3\xA9/\xC3\xBC", "z/1"}) {
      keys.push_back(k);
    }
    for (const auto& k : keys) ASSERT_TRUE(emu_.PutObject(bucket, k, "x").ok()) << k;
    ASSERT_TRUE(
        emu_.AddObjects(bucket, 1500,
                        [](std::size_t i) {
                          // Starting at 10000 gives all numbers five digits, n10000 to n11499, so
                          // byte order equals number order.
                          return emulator::ZubObjectSpec{"big/n" + std::to_string(10000 + i), ""};
                        })
            .ok());
  }

  emulator::Emulator emu_;
  Sandbox box_;
  std::filesystem::path config_;
};

TEST_F(ZubLsParallelE2E, AnyParallelismWritesAndLogsWhatTheSerialWalkDoes) {
  ASSERT_TRUE(emu_.CreateBucket(kPnsBucket, /*pns=*/true).ok());
  ASSERT_TRUE(emu_.CreateBucket(kFlatBucket).ok());
  Fill(kPnsBucket);
  Fill(kFlatBucket);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* failing_prefix = nullptr;  // every try of its listing fails
    int exit_code = 0;
    // A flat walk in parts asks for other pages than the serial one, so a
    // fault aimed at a listing meets one of them only.
    bool flat = true;
  };
  const Case cases[] = {
      {.name = "whole", .args = {"-r"}},
      {.name = "below a prefix", .args = {"-r", "deep/"}},
      {.name = "filtered", .args = {"-r", "--include", "/$|b$", "--exclude", "^wide/w1"}},
      {.name = "ndjson", .args = {"-r", "wide/", "--output", "ndjson"}},
      {.name = "limit in the first page", .args = {"-r", "--limit", "3"}},
      {.name = "limit in a deep subtree", .args = {"-r", "--limit", "1510"}},
      {.name = "limit in a wide subtree", .args = {"-r", "--limit", "1580"}},
      {.name = "failing subtree",
       .args = {"-r"},
       .failing_prefix = "m/",
       .exit_code = 1,
       .flat = false},
  };
  for (const Case& c : cases) {
    for (const char* bucket : {kPnsBucket, kFlatBucket}) {
      if (bucket == kFlatBucket && !c.flat) continue;
      SCOPED_TRACE(std::string(c.name) + " in " + bucket);
      std::vector<Outcome> outcomes;
      for (const char* parallel : {"1", "4", "16"}) {
        // Scripted again for every run, since the run before has used faults up; clearing first
        // keeps leftovers from adding to the nine.
        if (c.failing_prefix != nullptr) {
          emu_.ClearZubFaults();
          emu_.ScriptZub(
              ZubFault::Status(503).On("GET").WithQuery("prefix", c.failing_prefix).Times(9));
        }
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--parallel", parallel});
        outcomes.push_back(Ls(bucket, args));
      }
      emu_.ClearZubFaults();
      const Outcome& serial = outcomes.front();
      EXPECT_EQ(serial.exit_code, c.exit_code) << serial.err;
      // Even the failing case must print something, namely the entries that come before "m/".
      EXPECT_FALSE(serial.out.empty());
      for (std::size_t i = 1; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i == 1 ? "--parallel 4" : "--parallel 16");
        EXPECT_EQ(outcomes[i].exit_code, serial.exit_code);
        EXPECT_EQ(outcomes[i].out, serial.out);
        EXPECT_EQ(outcomes[i].err, serial.err);
        // Compares the records in sequence, so parallel runs must also log in the serial order.
        EXPECT_EQ(outcomes[i].records, serial.records);
      }
    }
  }
}

TEST_F(ZubLsParallelE2E, ParallelOutOfRangeIsRefusedBeforeAnyRequest) {
  ASSERT_TRUE(emu_.CreateBucket(kPnsBucket, /*pns=*/true).ok());
  // 0 and 65 lie just outside the accepted range, and -2 covers a negative number.
  for (const char* value : {"0", "65", "-2"}) {
    SCOPED_TRACE(value);
    const Outcome r = Ls(kPnsBucket, {"-r", "--parallel", value});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--parallel must be between 1 and 64, not " + std::string(value)),
              std::string::npos)
        << r.err;
  }
  // Has to come before the accepted run below, which does send requests.
  EXPECT_TRUE(emu_.ZubRequests().empty());
  EXPECT_EQ(Ls(kPnsBucket, {"-r", "--parallel", "64"}).exit_code, 0);
}

}  // namespace
}  // namespace kavrel::e2e
