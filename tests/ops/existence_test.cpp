// The bucket and object probes over real HTTP against the storage emulator.
#include "ops/existence.h"

#include <gtest/gtest.h>

#include <string>

#include "ops/emulator_fixture.h"

namespace kavrel::ops {
namespace {

using emulator::ZubFault;
using emulator_testing::kBucket;

class ExistenceTest : public emulator_testing::OpsEmulatorTest {};

TEST_F(ExistenceTest, BucketExistence) {
  EXPECT_EQ(BucketExists(*client_, env_).value(), true);
  EXPECT_EQ(BucketExists(*Client("nobkt-1250000"), env_).value(), false);
  // A 403 doesn't tell whether the bucket is there, so the probe must return an error and not
  // false.
  emu_.ScriptZub(ZubFault::Status(403).On("HEAD"));
  auto denied = BucketExists(*client_, env_);
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().Message().find(": 403 "), std::string::npos) << denied.error().Message();
}

TEST_F(ExistenceTest, ObjectExistenceReadsOnly404AsAbsence) {
  Put({"dir/a b"});
  EXPECT_EQ(ObjectExists(*client_, "dir/a b", env_).value(), true);
  EXPECT_EQ(ObjectExists(*client_, "dir/none", env_).value(), false);
  // One HEAD per probe: a 404 is a final answer and is not retried.
  EXPECT_EQ(Requests("HEAD").size(), 2u);
  EXPECT_TRUE(sleeper_->waits.empty());

  // Drops the two HEADs above so the count below starts at zero.
  ClearRequests();
  // Exactly three faults cover the three attempts. A fourth attempt would reach the emulator's own
  // 404 and turn the error into false.
  emu_.ScriptZub(ZubFault::Status(403).On("HEAD").Times(3));
  auto denied = ObjectExists(*client_, "dir/none", env_);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Message(), "head zub key failed, zubKey: dir/none");
  EXPECT_EQ(Requests("HEAD").size(), 3u);
  EXPECT_EQ(sleeper_->waits.size(), 3u);
}

}  // namespace
}  // namespace kavrel::ops
