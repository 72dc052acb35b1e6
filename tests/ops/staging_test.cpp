// The upload with tries over real HTTP against the storage emulator.
#include "ops/staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ops/emulator_fixture.h"
#include "support/patterned.h"
#include "zub/upload_parts.h"

namespace kavrel::ops {
namespace {

using emulator::ZubFault;
using emulator_testing::kBucket;

class StagingTest : public emulator_testing::OpsEmulatorTest {
 protected:
  void SetUp() override {
    OpsEmulatorTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("ops_staging_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(StagingTest, UploadStoresTheFileWithItsAcl) {
  const std::string path = File("list.txt", "a\nb\n");
  ASSERT_TRUE(UploadFileWithTries(*client_, path, ".qrm_file_lists/k", "public-read", env_).ok());
  EXPECT_EQ(emu_.GetObject(kBucket, ".qrm_file_lists/k"), "a\nb\n");
  EXPECT_EQ(emu_.HeadObject(kBucket, ".qrm_file_lists/k")->acl, "public-read");
  EXPECT_TRUE(sleeper_->waits.empty());
}

TEST_F(StagingTest, FailedTryIsLoggedAndTriedAgain) {
  const std::string path = File("l.txt", "x");
  // The single put tries three times itself before the try fails.
  emu_.ScriptZub(ZubFault::Status(403).On("PUT").Times(3));
  ASSERT_TRUE(UploadFileWithTries(*client_, path, "k", "private", env_).ok());
  EXPECT_EQ(sleeper_->waits.size(), 1u);
  EXPECT_EQ(emu_.HeadObject(kBucket, "k")->acl, "private");
}

// A file opened for staging is read from that descriptor alone: its size,
// its checksum, every part and every attempt, whatever happens to the path.
TEST_F(StagingTest, OpenedFileIsReadFromItsDescriptorAlone) {
  struct Case {
    std::string key;
    std::string content;
    std::int64_t part_mib;  // 0: one part
    ZubFault fault;         // a failed attempt makes the upload read again
  };
  const Case cases[] = {
      {.key = "one",
       .content = "a\nb\n",
       .part_mib = 0,
       .fault = ZubFault::Status(500).On("PUT").Times(2)},
      {.key = "parts",
       .content = testing_support::Patterned(2 * 1048576 + 7, 3),
       .part_mib = 1,
       .fault = ZubFault::Status(500).On("PUT").Times(1)},
  };
  for (const Case& c : cases) {
    const std::string path = File(c.key, c.content);
    auto file = zub::LocalFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    // Another file takes the name before anything is read.
    std::filesystem::remove(path);
    File(c.key, "replaced");
    env_.upload_part_size = c.part_mib;
    emu_.ScriptZub(c.fault);
    ASSERT_TRUE(UploadFileWithTries(*client_, *file, c.key, "public-read", env_).ok()) << c.key;
    EXPECT_EQ(emu_.GetObject(kBucket, c.key), c.content) << c.key;
    EXPECT_TRUE(sleeper_->waits.empty()) << c.key;  // all within the first try
  }
}

TEST_F(StagingTest, MissingFileFailsThreeTries) {
  auto st = UploadFileWithTries(*client_, (dir_ / "absent").string(), "k", "public-read", env_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Upload object failed");
  EXPECT_EQ(sleeper_->waits.size(), 3u);
  EXPECT_TRUE(Settled().empty());
}

}  // namespace
}  // namespace kavrel::ops
