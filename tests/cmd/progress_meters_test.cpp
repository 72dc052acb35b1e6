#include "cmd/progress_meters.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrel::cmd {
namespace {

using std::chrono::seconds;
using Type = zub::ProgressEventType;

// A steady clock the test moves.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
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

TEST(StagingMeterTest, FollowsTriesPartsAndSingleReads) {
  struct Case {
    const char* name;
    int parts_total;
    std::vector<Step> steps;
    seconds then;  // time passed after the last event
    std::string want;
  };
  constexpr std::int64_t kMiB = 1048576;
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
    StagingMeter meter(32 * kMiB, c.parts_total, clock.Fn());
    for (const Step& s : c.steps) {
      clock.now += s.after;
      meter.ProgressChangedCallback(zub::NewProgressEvent(s.type, 0, s.consumed, s.total));
    }
    clock.now += c.then;
    EXPECT_EQ(meter.Line(), c.want) << c.name;
  }
}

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
