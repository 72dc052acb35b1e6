/*
 * Checks the ownership rules of UniqueFd against the kernel: the tests open /dev/null for a real
 * descriptor, move, release, reset or close it through UniqueFd, then ask fcntl whether the number
 * is still open.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace kavrel::platform {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenDevNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhenItsOwnerGoes) {
  int raw = OpenDevNull();
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved-from state
    EXPECT_EQ(second.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpen) {
  int raw = OpenDevNull();
  ASSERT_GE(raw, 0);
  { EXPECT_EQ(UniqueFd(raw).Release(), raw); }
  // The temporary UniqueFd is already destroyed here, so the descriptor is open only because
  // Release gave up ownership, and the test closes it itself.
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

TEST(UniqueFd, ResetAndCloseCloseTheOwnedDescriptor) {
  int a = OpenDevNull();
  int b = OpenDevNull();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  UniqueFd fd(a);
  fd.Reset(b);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_TRUE(IsOpen(b));
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(IsOpen(b));
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.Close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace kavrel::platform
