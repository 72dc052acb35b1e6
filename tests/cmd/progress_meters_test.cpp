/*
 * Checks the one-line texts of the staging and wait meters against a clock that the test moves by
 * hand, so rates and remaining times come out exact. The staging meter is first fed made-up
 * progress events, then attached as the listener of real uploads to the storage emulator, where
 * its final numbers must match the file. The wait meter gets its answers through direct updates.
 * In all of them the clock must move before the event or the read that should see the new time.
 */
#include "cmd/progress_meters.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "ops/emulator_fixture.h"
#include "ops/staging.h"
#include "support/patterned.h"
#include "support/temp_dir.h"
#include "zub/upload_parts.h"

namespace kavrel::cmd {
namespace {

using std::chrono::seconds;
using Type = zub::ProgressEventType;

// A steady clock the test moves.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  // The returned function keeps a pointer to this clock, so the clock must stay in place and
  // outlive the meter that uses it.
  SteadyNow Fn() {
    return [this] { return now; };
  }
};

struct Step {
  Type type;
  std::int64_t consumed = 0;
  std::int64_t total = 0;
  seconds after = seconds(0);  // time passed before the event
};

// Feeds each row's events to a new meter and compares the finished line, which covers rounding,
// rate, part count and time left together.
TEST(StagingMeterTest, FollowsTriesPartsAndSingleReads) {
  struct Case {
    const char* name;
    int parts_total;
    std::vector<Step> steps;
    seconds then;  // time passed after the last event
    std::string want;
  };
  constexpr std::int64_t kMiB = 1048576;
  // Worked numbers: 16 MiB in 4 s is 4.0 MiB/s, and the other 16 MiB need 4 s more. For the single
  // put, 2000 of 3000 bytes after 1 s print as 2.0 KiB of 2.9 KiB, and the 1000 bytes left take
  // half a second, shown as 0s. A reading of 4500 bytes is held to the total of 3000, in the rate
  // as well. After a failed try, neither the earlier bytes nor the 60 s gap count.
  const Case cases[] = {
      {.name = "before the upload starts",
       .parts_total = 2,
       .steps = {},
       .then = seconds(0),
       .want = "Staging file list: 0 B of 32.0 MiB, --, 0/2 parts, -- left"},
      {.name = "one of two parts sent",
       .parts_total = 2,
       .steps = {{.type = Type::kProgressStartedEvent, .total = 32 * kMiB},
                 {.type = Type::kProgressDataEvent, .consumed = 16 * kMiB, .after = seconds(4)}},
       .then = seconds(0),
       .want = "Staging file list: 16.0 MiB of 32.0 MiB, 4.0 MiB/s, 1/2 parts, 4s left"},
      {.name = "a new try counts again from its own start",
       .parts_total = 2,
       .steps = {{.type = Type::kProgressStartedEvent, .total = 32 * kMiB},
                 {.type = Type::kProgressDataEvent, .consumed = 16 * kMiB, .after = seconds(1)},
                 {.type = Type::kProgressFailedEvent, .consumed = 16 * kMiB},
                 {.type = Type::kProgressStartedEvent, .total = 32 * kMiB, .after = seconds(60)}},
       .then = seconds(2),
       .want = "Staging file list: 0 B of 32.0 MiB, --, 0/2 parts, -- left"},
      {.name = "a single put reports reads, not parts, until it ends",
       .parts_total = 1,
       .steps = {{.type = Type::kProgressStartedEvent, .total = 3000},
                 {.type = Type::kProgressDataEvent, .consumed = 1000},
                 {.type = Type::kProgressDataEvent, .consumed = 2000, .after = seconds(1)}},
       .then = seconds(0),
       .want = "Staging file list: 2.0 KiB of 2.9 KiB, 2.0 KiB/s, 0/1 parts, 0s left"},
      {.name = "the last read of a single put sends its one part",
       .parts_total = 1,
       .steps = {{.type = Type::kProgressStartedEvent, .total = 3000},
                 {.type = Type::kProgressDataEvent, .consumed = 3000, .after = seconds(1)}},
       .then = seconds(0),
       .want = "Staging file list: 2.9 KiB of 2.9 KiB, 2.9 KiB/s, 1/1 parts, 0s left"},
      {.name = "a body read again never shows more than the total",
       .parts_total = 1,
       .steps = {{.type = Type::kProgressStartedEvent, .total = 3000},
                 {.type = Type::kProgressDataEvent, .consumed = 3000},
                 {.type = Type::kProgressDataEvent, .consumed = 4500, .after = seconds(1)}},
       .then = seconds(0),
       .want = "Staging file list: 2.9 KiB of 2.9 KiB, 2.9 KiB/s, 1/1 parts, 0s left"},
      {.name = "completed",
       .parts_total = 1,
       .steps = {{.type = Type::kProgressStartedEvent, .total = 3000},
                 {.type = Type::kProgressDataEvent, .consumed = 3000, .after = seconds(1)},
                 {.type = Type::kProgressCompletedEvent, .consumed = 3000}},
       .then = seconds(0),
       .want = "Staging file list: 2.9 KiB of 2.9 KiB, 2.9 KiB/s, 1/1 parts, 0s left"},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    // The meter is built with 32 MiB even for the 3000-byte rows. Those rows still expect 2.9 KiB,
    // so the total carried by the started event must replace the one given here.
    StagingMeter meter(32 * kMiB, c.parts_total, clock.Fn());
    for (const Step& s : c.steps) {
      // Time moves first, so the meter handles the event at the later moment.
      clock.now += s.after;
      meter.ProgressChangedCallback(zub::NewProgressEvent(s.type, 0, s.consumed, s.total));
    }
    clock.now += c.then;
    EXPECT_EQ(meter.Line(), c.want) << c.name;
  }
}

// The meter rides on a real staging upload against the storage emulator:
// its events reach it through the upload options and leave it at the whole
// file, also when a first try failed.
class StagingMeterUploadTest : public ops::emulator_testing::OpsEmulatorTest {};

// Runs three uploads through one fixture and checks that the meter ends at the full size each
// time, including after a refused first try.
TEST_F(StagingMeterUploadTest, UploadFeedsTheMeterToTheWholeFile) {
  struct Case {
    const char* key;
    std::size_t size;
    std::int64_t part_mib;  // 0: automatic, one part here
    int parts;
    std::optional<emulator::ZubFault> fault;
    std::string want_sent;
  };
  // With 1 MiB parts, 2 * 1048576 + 7 bytes make three parts: two full ones and one of 7 bytes.
  // The extra 7 bytes vanish in the rounded text, 2.0 MiB.
  const Case cases[] = {
      {.key = "one",
       .size = 3000,
       .part_mib = 0,
       .parts = 1,
       .fault = std::nullopt,
       .want_sent = "2.9 KiB of 2.9 KiB"},
      {.key = "parts",
       .size = 2 * 1048576 + 7,
       .part_mib = 1,
       .parts = 3,
       .fault = std::nullopt,
       .want_sent = "2.0 MiB of 2.0 MiB"},
      // The start of the multipart upload is refused once: the whole try
      // fails and the second counts from zero again.
      {.key = "again",
       .size = 2 * 1048576 + 7,
       .part_mib = 1,
       .parts = 3,
       .fault = emulator::ZubFault::Status(403).On("POST").Times(1),
       .want_sent = "2.0 MiB of 2.0 MiB"},
  };
  testing_support::TempDir dir("progress-meter");
  for (const Case& c : cases) {
    const auto path = dir / c.key;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is opened for the upload.
    std::ofstream(path, std::ios::binary) << testing_support::Patterned(c.size, 5);
    auto file = zub::LocalFile::Open(path.string());
    ASSERT_TRUE(file.ok()) << file.error().Message();
    if (c.fault) emu_.ScriptZub(*c.fault);
    ManualClock clock;
    // Shared ownership lets the upload options hold the meter as a listener while the test keeps
    // it to read the result.
    auto meter =
        std::make_shared<StagingMeter>(static_cast<std::int64_t>(c.size), c.parts, clock.Fn());
    // env_ is reused from round to round, so the part size and listener are set again for each
    // upload.
    env_.upload_part_size = c.part_mib;
    env_.upload_listener = meter;
    ASSERT_TRUE(ops::UploadFileWithTries(*client_, *file, c.key, "private", env_).ok()) << c.key;
    const progress::StagingNumbers n = meter->Numbers();
    // Exact byte counts are compared because the printed text would hide a difference of a few
    // bytes.
    EXPECT_EQ(n.sent_bytes, static_cast<std::int64_t>(c.size)) << c.key;
    EXPECT_EQ(n.total_bytes, static_cast<std::int64_t>(c.size)) << c.key;
    EXPECT_EQ(n.parts_done, c.parts) << c.key;
    EXPECT_NE(meter->Line().find(c.want_sent), std::string::npos) << meter->Line();
  }
}

// Waiting is measured from construction and not from the last update: 3 s, then 3 + 62 = 65 s,
// shown as 1m05s. Values not yet known, or passed as nullopt like the capacity, show as two
// dashes.
TEST(WaitMeterTest, ShowsTheLastAnswerAndTheTimeSinceTheStart) {
  ManualClock clock;
  WaitMeter meter(clock.Fn());
  clock.now += seconds(3);
  EXPECT_EQ(meter.Line(),
            "Waiting for the task: --, finished files --, finished capacity --, waited 3s");
  meter.Update("running", 10, std::nullopt);
  clock.now += seconds(62);
  EXPECT_EQ(meter.Line(),
            "Waiting for the task: running, finished files 10, finished capacity --, waited 1m05s");
}

}  // namespace
}  // namespace kavrel::cmd
