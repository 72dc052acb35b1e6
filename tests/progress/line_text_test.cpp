/*
 * Checks the functions that turn numbers into a one-line progress display, mostly with tables of
 * inputs and wanted strings. Sizes, rates and durations are tested alone first, then as parts of
 * the staging and waiting lines. Last comes the step that cuts a line to the terminal's columns,
 * checked against the width measured for the result. Elapsed times and column counts are passed in
 * as plain values, so the tests need no clock and no terminal.
 */
#include "progress/line_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kavrel::progress {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LineTextTest, BytesInBinaryUnits) {
  struct Case {
    std::int64_t bytes;
    std::string want;
  };
  // Plain bytes have no decimals, larger units have one, and a negative count is shown as zero.
  // INT64_MAX is one less than 2^63 = 8 * 2^60, hence 8.0 EiB. The LL suffix keeps the shifts in
  // 64 bits, since 5 << 40 does not fit an int.
  const Case cases[] = {
      {.bytes = -5, .want = "0 B"},
      {.bytes = 0, .want = "0 B"},
      {.bytes = 1023, .want = "1023 B"},
      {.bytes = 1024, .want = "1.0 KiB"},
      {.bytes = 1536, .want = "1.5 KiB"},
      // Rounds up into the next unit rather than showing 1024.0 KiB.
      {.bytes = 1048575, .want = "1.0 MiB"},
      {.bytes = 17 * 1048576 + 5, .want = "17.0 MiB"},
      {.bytes = 3LL << 30, .want = "3.0 GiB"},
      {.bytes = 5LL << 40, .want = "5.0 TiB"},
      {.bytes = INT64_MAX, .want = "8.0 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.want) << c.bytes;
}

TEST(LineTextTest, RatesAndDurations) {
  // 4.25 is exact in binary and so a true tie at one decimal. The wanted text takes the even
  // neighbour 4.2, where rounding halves up would give 4.3.
  EXPECT_EQ(FormatRate(4.25 * 1048576), "4.2 MiB/s");
  EXPECT_EQ(FormatRate(-1), "0 B/s");
  EXPECT_EQ(FormatRate(std::numeric_limits<double>::infinity()), "0 B/s");
  // Converting a double beyond the int64 range to an integer is undefined in C++, so a finite but
  // huge rate has to be capped first. It ends at the same text as INT64_MAX bytes.
  EXPECT_EQ(FormatRate(1e300), "8.0 EiB/s");

  struct Case {
    std::chrono::nanoseconds duration;
    std::string want;
  };
  // Durations are cut to whole seconds, so 999 ms is still 0s. Units after the first are padded to
  // two digits (65 s = 1m05s), and hours are the largest unit, so they can grow past 24.
  const Case cases[] = {
      {.duration = milliseconds(-3), .want = "0s"},
      {.duration = milliseconds(999), .want = "0s"},
      {.duration = seconds(7), .want = "7s"},
      {.duration = seconds(65), .want = "1m05s"},
      {.duration = seconds(3600), .want = "1h00m00s"},
      {.duration = seconds(2 * 3600 + 3 * 60 + 9), .want = "2h03m09s"},
      {.duration = seconds(1000 * 3600), .want = "1000h00m00s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.duration), c.want) << c.want;
}

TEST(LineTextTest, StagingLineShowsSentTotalRatePartsAndTimeLeft) {
  struct Case {
    const char* name;
    StagingNumbers numbers;
    std::string want;
  };
  // Half way: 8 MiB in 2 s is 4 MiB/s, and the 8 MiB left take 2 s more. With no elapsed time
  // there is no rate to divide by, so rate and time left are both "--". In the last case 1 byte in
  // 100 s is 0.01 B/s, which would need about 9.2e20 s for the rest, more than 64-bit nanoseconds
  // can hold.
  const Case cases[] = {
      {.name = "nothing sent yet",
       .numbers = {.total_bytes = 17 * 1048576, .parts_total = 2},
       .want = "Staging file list: 0 B of 17.0 MiB, --, 0/2 parts, -- left"},
      {.name = "half way",
       .numbers = {.sent_bytes = 8 * 1048576,
                   .total_bytes = 16 * 1048576,
                   .parts_done = 1,
                   .parts_total = 2,
                   .elapsed = seconds(2)},
       .want = "Staging file list: 8.0 MiB of 16.0 MiB, 4.0 MiB/s, 1/2 parts, 2s left"},
      {.name = "done",
       .numbers = {.sent_bytes = 100,
                   .total_bytes = 100,
                   .parts_done = 1,
                   .parts_total = 1,
                   .elapsed = seconds(1)},
       .want = "Staging file list: 100 B of 100 B, 100 B/s, 1/1 parts, 0s left"},
      {.name = "sent at once (no time passed)",
       .numbers = {.sent_bytes = 10, .total_bytes = 20, .parts_total = 1},
       .want = "Staging file list: 10 B of 20 B, --, 0/1 parts, -- left"},
      {.name = "an estimate beyond a century says nothing",
       .numbers = {.sent_bytes = 1,
                   .total_bytes = INT64_MAX,
                   .parts_total = 10000,
                   .elapsed = seconds(100)},
       .want = "Staging file list: 1 B of 8.0 EiB, 0 B/s, 0/10000 parts, -- left"},
  };
  for (const Case& c : cases) EXPECT_EQ(StagingLine(c.numbers), c.want) << c.name;
}

TEST(LineTextTest, WaitLineShowsStatusCountersAndTimeWaited) {
  // Fields that were not given appear as "--", not as zero. The capacity is printed as the bare
  // number 1048576 and does not go through the byte units.
  EXPECT_EQ(WaitLine({.waited = milliseconds(300)}),
            "Waiting for the task: --, finished files --, finished capacity --, waited 0s");
  EXPECT_EQ(WaitLine({.status_text = "数据流通任务状态为 1, 进行中",
                      .finished_files = 3,
                      .finished_capacity = 1048576,
                      .waited = seconds(65)}),
            "Waiting for the task: 数据流通任务状态为 1, 进行中, finished files 3, finished "
            "capacity 1048576, waited 1m05s");
}

TEST(LineTextTest, FitsTheLineIntoTheColumnsButOne) {
  struct Case {
    const char* name;
    std::string line;
    int columns;
    std::string want;
  };
  // One column stays free, so 5 columns hold 4 cells. In the broken UTF-8 case e7 8a opens a
  // three-byte sequence that "b" interrupts, so each of the two bytes gets its own mark. That
  // literal is split before "b" because \x8ab would be read as one hex escape.
  const Case cases[] = {
      {.name = "short line", .line = "abc", .columns = 80, .want = "abc"},
      {.name = "exactly the free columns", .line = "abcd", .columns = 5, .want = "abcd"},
      {.name = "cut", .line = "abcdef", .columns = 5, .want = "abcd"},
      {.name = "no room", .line = "abc", .columns = 1, .want = ""},
      {.name = "zero columns", .line = "abc", .columns = 0, .want = ""},
      // "状态" takes four columns: the second wide character would need
      // columns 4 and 5.
      {.name = "wide characters count twice", .line = "ab状态", .columns = 5, .want = "ab状"},
      {.name = "a wide character is never split", .line = "a状", .columns = 3, .want = "a"},
      {.name = "accents are one column each", .line = "éèê", .columns = 3, .want = "éè"},
      {.name = "control characters cannot drive the terminal",
       .line = "a\x1b[2Jb\r\n\x7f",
       .columns = 80,
       .want = "a?[2Jb???"},
      {.name = "broken UTF-8 shows one mark per byte",
       .line = "a\xe7\x8a"
               "b\xff",
       .columns = 80,
       .want = "a??b?"},
      {.name = "an overlong encoding is broken too",
       .line = "\xc0\xaf",
       .columns = 80,
       .want = "??"},
  };
  for (const Case& c : cases) {
    const std::string fitted = FitToWidth(c.line, c.columns);
    EXPECT_EQ(fitted, c.want) << c.name;
    // The max covers zero columns: the empty result has width 0, and 0 < 0 would fail where 0 < 1
    // holds.
    EXPECT_LT(DisplayWidth(fitted), std::max(c.columns, 1)) << c.name;
  }
  // Four wide characters take 8 columns and the six ASCII characters after them 6, which makes 14.
  EXPECT_EQ(DisplayWidth("数据流通 1, ok"), 14);
}

}  // namespace
}  // namespace kavrel::progress
