/*
 * Runs operations that fail in a scripted way through RunWithRetries and checks how often they are
 * called, which error is kept and which pauses are taken. A recording sleeper stands in for the
 * real one, so the expected pauses are compared as a list rather than timed. A table covers
 * budgets, schedules and predicates; separate tests cover a cancelled context and the pause
 * observer. The rest checks the error kinds that such predicates decide on, including those
 * derived from transport failures.
 */
#include "platform/retry.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/http.h"
#include "support/recording_sleeper.h"

namespace kavrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// One row of the table. The defaults describe a policy with three attempts, no pauses and no
// predicate, so a row names only what differs; want_ok defaults to false, so a row that should
// succeed has to say so.
struct RetryCase {
  std::string name;
  int budget = 3;
  std::optional<milliseconds> fixed_pause = std::nullopt;
  bool growing_pause = false;  // 10 ms << attempt
  bool pause_after_last = false;
  // The kinds the attempts fail with, in order; past the end they succeed.
  std::vector<ErrorKind> failures = {};
  bool retry_only_unavailable = false;
  int want_attempts = 0;
  bool want_ok = false;
  std::vector<nanoseconds> want_pauses = {};

  // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its
  // raw bytes.
  friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

class RetryPolicyTable : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryPolicyTable, AttemptsAndPauses) {
  const RetryCase& c = GetParam();
  RetryPolicy policy(c.budget);
  if (c.fixed_pause) policy.WithPause(*c.fixed_pause);
  if (c.growing_pause) {
    // Attempts count from zero, so the pauses after the first three failures are 10, 20 and 40 ms.
    policy.WithPauseSchedule([](int attempt) { return milliseconds(10) * (1 << attempt); });
  }
  if (c.pause_after_last) policy.PauseAfterLastAttempt();
  if (c.retry_only_unavailable) {
    policy.RetryIf([](const Error& e) { return e.kind() == ErrorKind::kUnavailable; });
  }
  testing_support::RecordingSleeper sleeper;
  int calls = 0;
  RetryOutcome outcome = RunWithRetries(Context::Background(), sleeper, policy, [&](int attempt) {
    // calls still holds the number of earlier calls here, so this checks that attempts are
    // numbered from zero without gaps.
    EXPECT_EQ(attempt, calls);
    ++calls;
    // The bounds check comes before the indexing below; a row with two failures therefore succeeds
    // on attempt 2, its third call.
    if (static_cast<std::size_t>(attempt) < c.failures.size()) {
      return Status(Error(c.failures[attempt], "attempt " + std::to_string(attempt)));
    }
    return Status::Ok();
  });
  EXPECT_EQ(outcome.attempts, c.want_attempts);
  EXPECT_EQ(calls, c.want_attempts);
  EXPECT_EQ(outcome.ok(), c.want_ok);
  if (!c.want_ok) {
    ASSERT_TRUE(outcome.error.has_value());
    // The error kept is that of the last attempt made: with three attempts wanted, its text is
    // "attempt 2".
    EXPECT_EQ(outcome.error->Message(), "attempt " + std::to_string(c.want_attempts - 1));
  }
  // The background context is never cancelled, so no pause can be cut short in this table.
  EXPECT_FALSE(outcome.pause_error.has_value());
  EXPECT_EQ(sleeper.waits, c.want_pauses);
}

constexpr ErrorKind kDown = ErrorKind::kUnavailable;
constexpr ErrorKind kAbsent = ErrorKind::kNotFound;

// BudgetSpentNoPauseAfterLast scripts four failures against a budget of three, so the fourth is
// never reached. In PredicateDeclinesKind attempt 0 fails with kDown and is followed by 5 ms, then
// attempt 1 fails with kAbsent and ends the run; no second pause is expected although
// pause_after_last is set. The row names become test name suffixes, so they must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryPolicyTable,
    ::testing::Values(
        RetryCase{.name = "FirstAttemptSucceeds", .want_attempts = 1, .want_ok = true},
        RetryCase{.name = "SucceedsOnLastAttempt",
                  .fixed_pause = milliseconds(5),
                  .failures = {kDown, kDown},
                  .want_attempts = 3,
                  .want_ok = true,
                  .want_pauses = {milliseconds(5), milliseconds(5)}},
        RetryCase{.name = "BudgetSpentNoPauseAfterLast",
                  .fixed_pause = milliseconds(5),
                  .failures = {kDown, kDown, kDown, kDown},
                  .want_attempts = 3,
                  .want_pauses = {milliseconds(5), milliseconds(5)}},
        RetryCase{.name = "PauseAfterLastAttempt",
                  .fixed_pause = milliseconds(5),
                  .pause_after_last = true,
                  .failures = {kDown, kDown, kDown},
                  .want_attempts = 3,
                  .want_pauses = {milliseconds(5), milliseconds(5), milliseconds(5)}},
        RetryCase{.name = "ScheduleByAttempt",
                  .budget = 4,
                  .growing_pause = true,
                  .failures = {kDown, kDown, kDown, kDown},
                  .want_attempts = 4,
                  .want_pauses = {milliseconds(10), milliseconds(20), milliseconds(40)}},
        RetryCase{.name = "NoPauseWithoutSchedule",
                  .failures = {kDown, kDown},
                  .want_attempts = 3,
                  .want_ok = true},
        RetryCase{.name = "PredicateDeclinesKind",
                  .fixed_pause = milliseconds(5),
                  .pause_after_last = true,
                  .failures = {kDown, kAbsent, kDown},
                  .retry_only_unavailable = true,
                  .want_attempts = 2,
                  .want_pauses = {milliseconds(5)}},
        RetryCase{.name = "BudgetBelowOneIsOne",
                  .budget = 0,
                  .fixed_pause = milliseconds(5),
                  .failures = {kDown},
                  .want_attempts = 1}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

TEST(RetryPolicy, PauseCutShortByContextEndsAttempts) {
  auto [context, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the run starts, yet one call is expected: the context stops the run at the
  // pause, not ahead of the first attempt. The operation's error and the pause's error are then
  // reported side by side, neither replacing the other.
  cancel();
  testing_support::RecordingSleeper sleeper;
  int calls = 0;
  RetryOutcome outcome =
      RunWithRetries(context, sleeper, RetryPolicy(3).WithPause(milliseconds(1)), [&](int) {
        ++calls;
        return Status(Error(ErrorKind::kUnavailable, "down"));
      });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->Message(), "down");
  ASSERT_TRUE(outcome.pause_error.has_value());
  EXPECT_EQ(outcome.pause_error->kind(), ErrorKind::kCancelled);
}

TEST(RetryPolicy, ObserverSeesEachPauseBeforeItIsTaken) {
  testing_support::RecordingSleeper sleeper;
  std::vector<std::string> seen;
  RetryPolicy policy(3);
  policy.WithPauseSchedule([](int attempt) { return milliseconds(attempt + 1); })
      .ObservePauses([&](int attempt, const Error& error, nanoseconds pause) {
        // Before the pause that follows attempt n, exactly n pauses have been recorded; one more
        // would mean that the observer was called after the sleep.
        EXPECT_EQ(sleeper.waits.size(), static_cast<std::size_t>(attempt));
        seen.push_back(error.Message() + "/" + std::to_string(pause.count()));
      });
  (void)RunWithRetries(Context::Background(), sleeper, policy,
                       [](int attempt) { return Status(Error("e" + std::to_string(attempt))); });
  // Pauses are counted in nanoseconds, so 1 ms reads 1000000. The third failure, "e2", is absent
  // because no pause follows the last attempt by default.
  EXPECT_EQ(seen, (std::vector<std::string>{"e0/1000000", "e1/2000000"}));
}

TEST(ErrorKind, GivenOrFromPayload) {
  EXPECT_EQ(Error("plain").kind(), ErrorKind::kUnknown);
  EXPECT_EQ(Error(ErrorKind::kNotFound, "gone").kind(), ErrorKind::kNotFound);
  Error deadline = Error::Make<ContextError>(true);
  EXPECT_EQ(deadline.kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(Error::Make<ContextError>(false).kind(), ErrorKind::kCancelled);
  // The new kind overrides the one the payload implies, while the message and the payload type
  // stay as they were.
  Error restamped = deadline.WithKind(ErrorKind::kInvalidReply);
  EXPECT_EQ(restamped.kind(), ErrorKind::kInvalidReply);
  EXPECT_EQ(restamped.Message(), deadline.Message());
  EXPECT_TRUE(restamped.Is<ContextError>());
}

}  // namespace
}  // namespace kavrel::platform

namespace kavrel::platform {
namespace {

TEST(ErrorKind, OfTransportFailures) {
  struct Row {
    TransportErrorKind transport;
    ErrorKind kind;
  };
  for (const Row& row :
       {Row{.transport = TransportErrorKind::kTimeout, .kind = ErrorKind::kDeadlineExceeded},
        Row{.transport = TransportErrorKind::kCancelled, .kind = ErrorKind::kCancelled},
        Row{.transport = TransportErrorKind::kConnectionRefused, .kind = ErrorKind::kUnavailable},
        Row{.transport = TransportErrorKind::kConnectionReset, .kind = ErrorKind::kUnavailable},
        Row{.transport = TransportErrorKind::kNameResolution, .kind = ErrorKind::kUnavailable},
        Row{.transport = TransportErrorKind::kConnectionClosed, .kind = ErrorKind::kUnknown},
        Row{.transport = TransportErrorKind::kTls, .kind = ErrorKind::kUnknown},
        Row{.transport = TransportErrorKind::kInvalidRequest, .kind = ErrorKind::kInvalidArgument},
        Row{.transport = TransportErrorKind::kReplyTooLarge, .kind = ErrorKind::kInvalidReply}}) {
    Error error = Error::Make<TransportError>(row.transport, "x");
    // A kind with no clear meaning for a retry, such as a TLS failure, is expected as kUnknown,
    // and the check below then requires Temporary() to be false for it.
    EXPECT_EQ(error.kind(), row.kind) << ErrorKindName(row.kind);
    // The kinds a sender retries are exactly the failures the next send may not meet.
    const auto* transport = error.As<TransportError>();
    EXPECT_EQ(transport->Temporary(), error.kind() == ErrorKind::kUnavailable ||
                                          error.kind() == ErrorKind::kDeadlineExceeded)
        << ErrorKindName(row.kind);
  }
}

}  // namespace
}  // namespace kavrel::platform
