// The upload with tries over real HTTP against the storage emulator.
#include "ops/staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "log/config.h"
#include "log/log.h"
#include "log/test_util.h"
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

// Staging over a multipart upload whose part 2 the service refuses, with
// the log captured.
class MultipartStagingTest : public StagingTest {
 protected:
  void SetUp() override {
    StagingTest::SetUp();
    saved_logger_ = log::GlobalLogger();
    saved_props_ = log::GlobalProperties();
    auto built = log::InitLoggerWithWriteSyncer(log::Config{}, sink_);
    ASSERT_TRUE(built.ok());
    log::ReplaceGlobals(built->logger, built->props);
    data_ = testing_support::Patterned(2 * zub::kMiB + 9, 8);
    path_ = File("parts.bin", data_);
    env_.upload_part_size = 1;
  }
  void TearDown() override {
    log::ReplaceGlobals(saved_logger_, saved_props_);
    StagingTest::TearDown();
  }
  // Part 2 refused on every send of `tries` tries (3 worker attempts each;
  // a part's body cannot be rewound for another attempt of the client).
  void RefusePart2(int tries) {
    emu_.ScriptZub(ZubFault::Status(503)
                       .On("PUT")
                       .WithQuery("partNumber", "2")
                       .Times(static_cast<std::size_t>(3 * tries)));
  }
  std::size_t Count(const std::string& method, const std::string& query) const {
    std::size_t n = 0;
    for (const auto& r : Settled()) n += r.method == method && r.QueryValue(query) ? 1 : 0;
    return n;
  }
  std::size_t Logged(const std::string& what) const {
    const std::string text = sink_->text();
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<log::testing::MemorySink> sink_ = std::make_shared<log::testing::MemorySink>();
  std::string data_;
  std::string path_;

 private:
  log::Logger saved_logger_;
  log::LoggerProperties saved_props_;
};

// An abort the service refuses is a warning naming the upload; the tries,
// their outcome and their message go on as if it had worked.
TEST_F(MultipartStagingTest, FailedAbortIsAWarningAndChangesNothingElse) {
  struct Case {
    std::string name;
    int refused_tries;
    bool ok;
  };
  const Case cases[] = {
      {.name = "second try succeeds", .refused_tries = 1, .ok = true},
      {.name = "every try fails", .refused_tries = 3, .ok = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRequests();
    const std::size_t open_before = emu_.Uploads().size();
    const std::size_t warned_before = Logged("abort multipart upload failed");
    RefusePart2(c.refused_tries);
    // Each abort's three attempts.
    emu_.ScriptZub(
        ZubFault::Status(500).On("DELETE").Times(static_cast<std::size_t>(3 * c.refused_tries)));
    auto st = UploadFileWithTries(*client_, path_, c.name, "public-read", env_);
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "Upload object failed");
    }
    EXPECT_EQ(Count("DELETE", "uploadId"), static_cast<std::size_t>(3 * c.refused_tries));
    const auto open = emu_.Uploads();
    ASSERT_EQ(open.size(), open_before + static_cast<std::size_t>(c.refused_tries));
    EXPECT_EQ(Logged("abort multipart upload failed") - warned_before,
              static_cast<std::size_t>(c.refused_tries));
    const std::string text = sink_->text();
    const std::size_t record = text.rfind("abort multipart upload failed");
    ASSERT_NE(record, std::string::npos);
    const std::size_t line = text.rfind('\n', record) + 1;  // npos + 1 is 0
    const std::string warning = text.substr(line, text.find('\n', record) - line);
    EXPECT_NE(warning.find("[WARN]"), std::string::npos) << warning;
    // Each upload left open is named by its warning.
    for (const auto& upload : open) {
      EXPECT_NE(text.find("uploadId=" + upload.upload_id), std::string::npos) << upload.upload_id;
    }
    if (c.ok) {
      EXPECT_TRUE(emu_.GetObject(kBucket, c.name) == data_);
    }
  }
}

// What a test learns from staging through a checkpoint.
class RecordingCheckpoint final : public UploadCheckpoint {
 public:
  std::string upload_id() const override { return id_; }
  bool Remember(const std::string& upload_id) override {
    id_ = upload_id;
    remembered.push_back(upload_id);
    return true;
  }
  void Forget() override {
    id_.clear();
    ++forgotten;
  }
  std::vector<std::string> remembered;
  int forgotten = 0;

 private:
  std::string id_;
};

// With a checkpoint a failed try's upload is kept, not aborted, and the
// next try continues it with the part the service lacks.
TEST_F(MultipartStagingTest, CheckpointKeepsTheUploadForTheNextTry) {
  RefusePart2(1);
  RecordingCheckpoint checkpoint;
  ASSERT_TRUE(UploadFileWithTries(*client_, path_, "k", "public-read", env_, &checkpoint).ok());
  EXPECT_EQ(Count("POST", "uploads"), 1u);
  EXPECT_EQ(Count("DELETE", "uploadId"), 0u);
  // Try 1: parts 1 and 3, part 2 three times; try 2: part 2 alone.
  EXPECT_EQ(Count("PUT", "partNumber"), 2u + 3u + 1u);
  ASSERT_EQ(checkpoint.remembered.size(), 2u);
  EXPECT_EQ(checkpoint.remembered[0], checkpoint.remembered[1]);
  EXPECT_EQ(checkpoint.forgotten, 1);
  EXPECT_EQ(checkpoint.upload_id(), "");
  EXPECT_TRUE(emu_.Uploads().empty());
  EXPECT_TRUE(emu_.GetObject(kBucket, "k") == data_);
}

}  // namespace
}  // namespace kavrel::ops
