/*
 * Checks how cancellation and deadlines pass between derived contexts. A cancel reaches copies and
 * descendants but not the parent, and a derived deadline can shorten the inherited one but not
 * extend it.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

namespace kavrel::platform {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  auto [parent, cancel_parent] = Context::WithCancel(bg);
  auto [child, cancel_child] = Context::WithCancel(parent);
  Context copy = child;
  cancel_child();
  EXPECT_TRUE(copy.Cancelled());
  EXPECT_FALSE(parent.Done());
  auto [other, cancel_other] = Context::WithCancel(parent);
  // child is already cancelled, so other is the one that shows the parent's cancel reaching down.
  cancel_parent();
  EXPECT_TRUE(other.Done());
  (void)cancel_other;
}

TEST(Context, EarliestDeadlineWins) {
  auto now = std::chrono::steady_clock::now();
  auto [outer, c1] = Context::WithDeadline(Context::Background(), now + std::chrono::hours(1));
  auto [inner, c2] = Context::WithDeadline(outer, now + std::chrono::hours(2));
  EXPECT_EQ(inner.Deadline(), now + std::chrono::hours(1));
  EXPECT_FALSE(inner.Done());
  auto [past, c3] = Context::WithDeadline(inner, now - std::chrono::seconds(1));
  EXPECT_TRUE(past.Done());
  // A passed deadline makes a context done without marking it cancelled.
  EXPECT_FALSE(past.Cancelled());
  (void)c1;
  (void)c2;
  (void)c3;
}

}  // namespace
}  // namespace kavrel::platform
