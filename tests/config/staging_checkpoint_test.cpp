// The staging checkpoint file: where it lives, its JSON form, and reading
// files that are not checkpoints without waiting, crashing or reading on.
#include "config/staging_checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace kavrel::config {
namespace {

// The values are picked to strain the encoding. The key has quotes and a backslash that JSON must
// escape, and the time in nanoseconds is above 2^53, so passing it through a double could lose its
// last digits. The size is 17 MiB and 5 bytes, one part of 16 MiB and a shorter second one.
StagingCheckpoint Sample() {
  return {.key = ".qrm_file_lists/QFL_1_\"odd\"\\key",
          .upload_id = "4fb03b9e9854b8d7",
          .file_size = 17825797,
          .file_mtime_ns = 1765880000123456789,
          .part_size = 16777216};
}

// A null pointer stands for a variable that is not set. An empty or relative value is treated the
// same way and falls back to the home directory, and a trailing slash is not doubled.
TEST(StagingCheckpointTest, PlaceFollowsXdgStateHomeOnlyWhenAbsolute) {
  EXPECT_EQ(StagingCheckpointDir("/home/u", nullptr), "/home/u/.local/state/kavrel-cli/staging");
  EXPECT_EQ(StagingCheckpointDir("/home/u", ""), "/home/u/.local/state/kavrel-cli/staging");
  EXPECT_EQ(StagingCheckpointDir("/home/u", "rel/state"),
            "/home/u/.local/state/kavrel-cli/staging");
  EXPECT_EQ(StagingCheckpointDir("/home/u", "/var/st/"), "/var/st/kavrel-cli/staging");
}

TEST(StagingCheckpointTest, NameIsAHashOfEndpointBucketAndPath) {
  const std::string name = StagingCheckpointName("zub.r.example", "b-1", "/w/list.txt");
  EXPECT_EQ(name.size(), 64u + 5u);
  // The first character that is no hex digit is at index 64, the dot of ".json", so 64 digits come
  // before it.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_TRUE(name.ends_with(".json"));
  // The same three parts must give the same name again, or a later call could not find the file.
  EXPECT_EQ(StagingCheckpointName("zub.r.example", "b-1", "/w/list.txt"), name);
  // Each part counts, and moving a boundary makes another name.
  EXPECT_NE(StagingCheckpointName("zub.r2.example", "b-1", "/w/list.txt"), name);
  EXPECT_NE(StagingCheckpointName("zub.r.example", "b-2", "/w/list.txt"), name);
  EXPECT_NE(StagingCheckpointName("zub.r.example", "b-1", "/w/list2.txt"), name);
  // "b" with "-1/w/list.txt" and "b-1" with "/w/list.txt" join to the same characters, so hashing
  // the bare concatenation would give both the same name.
  EXPECT_NE(StagingCheckpointName("zub.r.example", "b", "-1/w/list.txt"), name);
}

TEST(StagingCheckpointTest, EncodedRecordDecodesToItself) {
  const std::string text = EncodeStagingCheckpoint(Sample());
  // The first newline is also the last character, so the record is a single line that is properly
  // ended.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto back = DecodeStagingCheckpoint(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->key, Sample().key);
  EXPECT_EQ(back->upload_id, Sample().upload_id);
  EXPECT_EQ(back->file_size, Sample().file_size);
  EXPECT_EQ(back->file_mtime_ns, Sample().file_mtime_ns);
  EXPECT_EQ(back->part_size, Sample().part_size);
}

// The texts also show the order of the checks: "long key" and "empty id" lack the number fields,
// yet the error is about the key or the id. The long key has 1025 characters, one more than
// allowed.
TEST(StagingCheckpointTest, WhatIsNoCheckpointIsRefusedWithItsReason) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {.name = "empty", .text = "", .error = "not a JSON object"},
      {.name = "cut", .text = R"({"key":"k","uploadId":)", .error = "not a JSON object"},
      {.name = "array", .text = "[1]", .error = "not a JSON object"},
      {.name = "no key", .text = R"({"uploadId":"u"})", .error = "\"key\" is not a text"},
      {.name = "empty id",
       .text = R"({"key":"k","uploadId":""})",
       .error = "\"uploadId\" is empty or longer than 256 bytes"},
      {.name = "size as text",
       .text = R"({"key":"k","uploadId":"u","fileSize":"1","fileMtimeNs":1,"partSize":1})",
       .error = "\"fileSize\" is not a whole number of at least 0"},
      {.name = "negative part size",
       .text = R"({"key":"k","uploadId":"u","fileSize":1,"fileMtimeNs":1,"partSize":-1})",
       .error = "\"partSize\" is not a whole number of at least 0"},
      {.name = "long key",
       .text = R"({"key":")" + std::string(1025, 'k') + R"(","uploadId":"u"})",
       .error = "\"key\" is empty or longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeStagingCheckpoint(c.text);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().Message(), c.error) << c.name;
  }
}

class StagingCheckpointFileTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_{"staging-checkpoint"};
};

TEST_F(StagingCheckpointFileTest, WrittenInANewPrivateDirectoryReadBackAndRemoved) {
  const std::string path = (dir_ / "state/kavrel-cli/staging/x.json").string();
  // A missing file is no error: the result is ok and holds an empty optional. Callers therefore
  // have three outcomes to tell apart: failure, no checkpoint, and a checkpoint.
  auto none = ReadStagingCheckpoint(path);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // None of the three directories below the temporary one exists yet, so the write has to create
  // them.
  ASSERT_TRUE(WriteStagingCheckpoint(path, Sample()).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state/kavrel-cli/staging").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = ReadStagingCheckpoint(path);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->upload_id, Sample().upload_id);
  // Only the file is left behind: no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "state/kavrel-cli/staging"),
                          std::filesystem::directory_iterator()),
            1);

  ASSERT_TRUE(RemoveStagingCheckpoint(path).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing a file that is already gone succeeds, so the call can be repeated.
  EXPECT_TRUE(RemoveStagingCheckpoint(path).ok());
}

TEST_F(StagingCheckpointFileTest, FilesThatAreNoCheckpointAreRefusedUnread) {
  // A plain open for reading would wait here until some process opens the FIFO for writing.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "dir");
  // The link names itself, so resolving it never ends at a file.
  std::filesystem::create_symlink("loop", dir_ / "loop");
  // One byte above the limit, the smallest size that must be refused.
  std::ofstream(dir_ / "big") << std::string(kMaxCheckpointBytes + 1, ' ');
  std::ofstream(dir_ / "bad") << "{\"key\":";
  struct Case {
    std::string path;
    std::string error;
  };
  // /dev/zero never reaches an end, so reading it until end of file would not finish. The last
  // file is small and regular and is refused only by the decoder, whose reason follows the path in
  // the message.
  const Case cases[] = {
      {.path = (dir_ / "fifo").string(), .error = "is not a regular file"},
      {.path = (dir_ / "dir").string(), .error = "is not a regular file"},
      {.path = "/dev/zero", .error = "is not a regular file"},
      {.path = (dir_ / "loop").string(), .error = "Too many levels of symbolic links"},
      {.path = (dir_ / "big").string(), .error = "is larger than 65536 bytes"},
      {.path = (dir_ / "bad").string(), .error = "bad: not a JSON object"},
  };
  for (const Case& c : cases) {
    auto read = ReadStagingCheckpoint(c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_NE(read.error().Message().find(c.error), std::string::npos)
        << c.path << ": " << read.error().Message();
  }
}

}  // namespace
}  // namespace kavrel::config
