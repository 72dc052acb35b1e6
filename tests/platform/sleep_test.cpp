// The real sleeper under a context: pauses that a cancellation from another
// thread, or a deadline, cuts short.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/context.h"

namespace kavrel::platform {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Far longer than any test run: a pause that returns at all was cut short.
constexpr auto kForever = std::chrono::hours(24);

std::string ErrorText(const Status& s) { return s.ok() ? "ok" : s.error().Message(); }

TEST(RealSleeper, CancelFromAnotherThreadEndsThePause) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  Status slept;
  std::thread sleeper([&, ctx = child] { slept = RealSleeper()->Sleep(ctx, kForever); });
  std::this_thread::sleep_for(20ms);
  cancel_parent();  // an ancestor's cancellation reaches the waiting child
  sleeper.join();
  ASSERT_FALSE(slept.ok());
  EXPECT_EQ(slept.error().Message(), "context canceled");
  ASSERT_NE(slept.error().As<ContextError>(), nullptr);
  EXPECT_FALSE(slept.error().As<ContextError>()->DeadlineExceeded());
  (void)cancel_child;
}

TEST(RealSleeper, DeadlineEndsThePause) {
  // Taken before the context, whose deadline counts from its own creation.
  const auto start = steady_clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  Status slept = RealSleeper()->Sleep(ctx, kForever);
  EXPECT_GE(steady_clock::now() - start, 30ms);
  EXPECT_EQ(ErrorText(slept), "context deadline exceeded");
  (void)cancel;
}

TEST(RealSleeper, DoneContextDoesNotWaitAndLiveOneWaitsInFull) {
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ErrorText(RealSleeper()->Sleep(done, kForever)), "context canceled");

  auto [live, cancel_live] = Context::WithTimeout(Context::Background(), std::chrono::hours(1));
  const auto start = steady_clock::now();
  EXPECT_EQ(ErrorText(RealSleeper()->Sleep(live, 20ms)), "ok");
  EXPECT_GE(steady_clock::now() - start, 20ms);
  EXPECT_EQ(ErrorText(RealSleeper()->Sleep(Context::Background(), 1ms)), "ok");
  EXPECT_EQ(ErrorText(RealSleeper()->Sleep(live, 0ns)), "ok");
  (void)cancel_live;
}

TEST(RealSleeper, CancellingOneContextLeavesOtherWaitersAsleep) {
  auto [a, cancel_a] = Context::WithCancel(Context::Background());
  auto [b, cancel_b] = Context::WithCancel(Context::Background());
  Status slept_a, slept_b;
  std::thread ta([&, ctx = a] { slept_a = RealSleeper()->Sleep(ctx, kForever); });
  std::thread tb([&, ctx = b] { slept_b = RealSleeper()->Sleep(ctx, 50ms); });
  std::this_thread::sleep_for(10ms);
  cancel_a();
  ta.join();
  tb.join();
  EXPECT_EQ(ErrorText(slept_a), "context canceled");
  EXPECT_EQ(ErrorText(slept_b), "ok");
  (void)cancel_b;
}

}  // namespace
}  // namespace kavrel::platform
