/*
 * Checks ParseDuration with a table of texts, each paired with either the seconds it stands for or
 * a part of the refusal message. Accepted texts are whole numbers with the units h, m and s, in
 * that order and each at most once, up to a total of 100000 hours. A separate test checks that
 * control bytes from the input do not reach the message raw.
 */
#include "platform/duration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavrel::platform {
namespace {

using std::chrono::seconds;

struct DurationCase {
  std::string text;
  // An optional keeps a refusal apart from "0s", which is a valid duration of zero.
  std::optional<seconds> want = std::nullopt;  // nullopt: refused
  std::string why = "";                        // part of the refusal message
};

// The bound is on the sum, not on each number: 99999h59m60s is 359996400 + 3540 + 60 = 360000000
// seconds and passes, while 99999h60m1s comes to 360000001 and is refused. Minutes and seconds may
// therefore exceed 59. "5ms" fails for want of a number, because "5m" is read first and "s" is
// left with none.
const DurationCase kDurationCases[] = {
    // Accepted forms.
    {.text = "90s", .want = seconds(90)},
    {.text = "15m", .want = seconds(900)},
    {.text = "2h", .want = seconds(7200)},
    {.text = "1h30m", .want = seconds(5400)},
    {.text = "1h0m5s", .want = seconds(3605)},
    {.text = "2m3s", .want = seconds(123)},
    {.text = "1h5s", .want = seconds(3605)},
    {.text = "0s", .want = seconds(0)},
    {.text = "007m", .want = seconds(420)},
    {.text = "100000h", .want = seconds(360000000)},
    {.text = "99999h59m60s", .want = seconds(360000000)},
    // Shape.
    {.text = "", .why = "it is empty"},
    {.text = "90", .why = "lacks its unit"},
    {.text = "1h30", .why = "lacks its unit"},
    {.text = "s", .why = "expected a number"},
    {.text = "1hm", .why = "expected a number"},
    {.text = "-5s", .why = "expected a number"},
    {.text = "+5s", .why = "expected a number"},
    {.text = " 5s", .why = "expected a number"},
    {.text = "5s ", .why = "expected a number"},
    {.text = "1.5h", .why = "the unit must be h, m or s"},
    {.text = "5d", .why = "the unit must be h, m or s"},
    {.text = "5ms", .why = "expected a number"},
    {.text = "5S", .why = "the unit must be h, m or s"},
    // Units out of order or repeated.
    {.text = "30m1h", .why = "units must come once each"},
    {.text = "5s1m", .why = "units must come once each"},
    {.text = "1m1m", .why = "units must come once each"},
    {.text = "1h2h", .why = "units must come once each"},
    // Too long, including numbers that would overflow any integer.
    {.text = "100001h", .why = "too long"},
    {.text = "99999h60m1s", .why = "too long"},
    {.text = "360000001s", .why = "too long"},
    {.text = "99999999999999999999999s", .why = "too long"},
    {.text = "9223372036854775807s", .why = "too long"},
};

TEST(ParseDuration, AcceptsOnlyOrderedWholeUnits) {
  for (const DurationCase& c : kDurationCases) {
    // The quotes make leading and trailing spaces visible in the trace.
    SCOPED_TRACE("\"" + c.text + "\"");
    const Result<seconds> got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    // The streamed value is evaluated only if the assertion fails, which is just when got holds a
    // duration.
    ASSERT_FALSE(got.ok()) << got->count();
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
    const std::string message = got.error().Message();
    // rfind from position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(message.rfind("invalid duration \"" + c.text + "\": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
  }
}

TEST(ParseDuration, QuotesControlBytesInItsMessage) {
  const Result<seconds> got = ParseDuration("5\x1b[2Js");
  ASSERT_FALSE(got.ok());
  // The message must show the byte as the four characters \x1b, so that printing it cannot drive a
  // terminal.
  EXPECT_EQ(got.error().Message().find('\x1b'), std::string::npos);
  EXPECT_NE(got.error().Message().find("\\x1b"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::platform
