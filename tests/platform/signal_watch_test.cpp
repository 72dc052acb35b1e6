// SIGINT and SIGTERM as the cancellation of a context while a SignalWatch
// lives; the process's dispositions are put back afterwards.
#include "platform/signal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace kavrel::platform {
namespace {

void (*Disposition(int signal_number))(int) {
  struct sigaction now {};
  // A null new action makes sigaction report the current disposition without changing it.
  sigaction(signal_number, nullptr, &now);
  return now.sa_handler;
}

bool DoneWithin(const Context& context, std::chrono::seconds limit) {
  (void)context.WaitUntil(std::chrono::steady_clock::now() + limit);
  // The answer comes from the context itself, whether the wait ended by cancellation or by running
  // into the limit.
  return context.Done();
}

TEST(SignalWatch, EachSignalCancelsTheContextAndIsNamed) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(SignalName(signal_number));
    {
      auto watch = SignalWatch::Start(Context::Background());
      ASSERT_TRUE(watch.ok()) << watch.error().Message();
      EXPECT_FALSE((*watch)->context().Done());
      EXPECT_EQ((*watch)->signal_number(), 0);
      ASSERT_EQ(raise(signal_number), 0);
      // The wait allows for a cancellation that arrives some time after raise has returned.
      EXPECT_TRUE(DoneWithin((*watch)->context(), std::chrono::seconds(5)));
      EXPECT_EQ((*watch)->signal_number(), signal_number);
      EXPECT_EQ((*watch)->context().Err().error().kind(), ErrorKind::kCancelled);
    }
    EXPECT_EQ(Disposition(signal_number), SIG_DFL);
  }
  // The shell convention of 128 plus the signal number: 128 + 2 = 130 and 128 + 15 = 143.
  EXPECT_EQ(ExitStatusForSignal(SIGINT), 130);
  EXPECT_EQ(ExitStatusForSignal(SIGTERM), 143);
}

TEST(SignalWatch, OnlyOneAtATime) {
  auto first = SignalWatch::Start(Context::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(SignalWatch::Start(Context::Background()).ok());
  // Destroys the watch held inside the Result, which frees the place for the next Start.
  first->reset();
  EXPECT_TRUE(SignalWatch::Start(Context::Background()).ok());
}

TEST(SignalWatch, AnIgnoredSignalStaysIgnored) {
  signal(SIGINT, SIG_IGN);
  {
    auto watch = SignalWatch::Start(Context::Background());
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(Disposition(SIGINT), SIG_IGN);
    ASSERT_EQ(raise(SIGINT), 0);
    // SIGTERM follows so that the wait has something to end it; the number read afterwards shows
    // that the ignored SIGINT was not the one recorded.
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(DoneWithin((*watch)->context(), std::chrono::seconds(5)));
    EXPECT_EQ((*watch)->signal_number(), SIGTERM);
  }
  EXPECT_EQ(Disposition(SIGINT), SIG_IGN);
  // Dispositions belong to the whole process, so SIG_IGN left behind would make the SIG_DFL check
  // of another test fail.
  signal(SIGINT, SIG_DFL);
}

TEST(SignalWatch, TheParentsCancellationReachesTheContext) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto watch = SignalWatch::Start(parent);
  ASSERT_TRUE(watch.ok());
  cancel();
  EXPECT_TRUE((*watch)->context().Done());
  // Zero tells a cancellation passed down by the parent from one caused by a signal.
  EXPECT_EQ((*watch)->signal_number(), 0);
}

}  // namespace
}  // namespace kavrel::platform
