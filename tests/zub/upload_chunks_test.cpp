/*
 * Checks the building blocks of a multipart upload separately, without a network. A size, given
 * directly or taken from a file, is cut into numbered chunks that must cover it without gaps; a
 * section reader then streams one such range of a file, and a CRC is computed over a whole open
 * file. The last tests cover the bounded queue that passes items between threads: it blocks a
 * producer while full and a consumer while empty, until it is closed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crc64.h"
#include "zub/upload_parts.h"

namespace kavrel::zub {
namespace {

constexpr std::int64_t kGiB = 1024 * kMiB;

// One row of the sizing table. wantPart is compared only for parts before the last one, so rows
// with a single part smaller than the full size can leave it at 0.
struct SizingCase {
  const char* name;
  std::int64_t size;
  std::int64_t partSize;  // given; 0 = automatic
  std::int64_t wantPart;  // size of every full part
  int wantCount;
  std::int64_t wantLast;  // size of the last part
};

// Automatic sizing starts at 16 MiB and doubles while the size would hold 10000 or more full
// parts. For 160 GiB, 16 MiB gives 10240 parts, so 32 MiB is used and gives 5120.
TEST(SplitSizeIntoChunks, PartSizing) {
  const SizingCase cases[] = {
      {"empty", 0, 0, 0, 0, 0},
      {"one byte", 1, 0, 0, 1, 1},
      {"exactly 16 MiB", 16 * kMiB, 0, 16 * kMiB, 1, 16 * kMiB},
      {"16 MiB + 1", 16 * kMiB + 1, 0, 16 * kMiB, 2, 1},
      {"9999 x 16 MiB + 1", 9999 * 16 * kMiB + 1, 0, 16 * kMiB, 10000, 1},
      {"10000 x 16 MiB", 10000 * 16 * kMiB, 0, 32 * kMiB, 5000, 32 * kMiB},
      // The largest size cut into 16 MiB parts: 10000 x 16 MiB - 1 (156.25 GiB
      // less a byte), 9999 full parts and a remainder.
      {"10000 x 16 MiB - 1", 10000 * 16 * kMiB - 1, 0, 16 * kMiB, 10000, 16 * kMiB - 1},
      {"160 GiB", 160 * kGiB, 0, 32 * kMiB, 5120, 32 * kMiB},
      {"160 GiB + 1", 160 * kGiB + 1, 0, 32 * kMiB, 5121, 1},
      {"10000 x 32 MiB - 1", 10000 * 32 * kMiB - 1, 0, 32 * kMiB, 10000, 32 * kMiB - 1},
      {"10000 x 32 MiB", 10000 * 32 * kMiB, 0, 64 * kMiB, 5000, 64 * kMiB},
      {"5 TiB", 5 * 1024 * kGiB, 0, kGiB, 5120, kGiB},
      {"5 TiB + 1", 5 * 1024 * kGiB + 1, 0, kGiB, 5121, 1},
      // Automatic sizing never fails: the doubling reaches 1 PiB parts for
      // the largest size a file can have, still within 10000 parts.
      {"largest file size", INT64_MAX, 0, 1024 * 1024 * kGiB, 8192, 1024 * 1024 * kGiB - 1},
      // A given part size is kept: 16 MiB parts fit up to 10000 x 16 MiB - 1.
      {"given 16 MiB, 10000 x 16 MiB - 1", 10000 * 16 * kMiB - 1, 16 * kMiB, 16 * kMiB, 10000,
       16 * kMiB - 1},
      {"given 1 MiB, 9999 MiB + 1", 9999 * kMiB + 1, kMiB, kMiB, 10000, 1},
      {"given 5 MiB", 12 * kMiB, 5 * kMiB, 5 * kMiB, 3, 2 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SplitSizeIntoChunks(c.size, c.partSize);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->size, c.size);
    ASSERT_EQ(r->count, c.wantCount);
    ASSERT_EQ(r->chunks.size(), static_cast<std::size_t>(c.wantCount));
    // Running end of the chunks seen so far. Each chunk must start exactly there, which rules out
    // gaps and overlaps, and the final value must equal the whole size.
    std::int64_t next = 0;
    for (std::size_t i = 0; i < r->chunks.size(); ++i) {
      const Chunk& ch = r->chunks[i];
      EXPECT_EQ(ch.number, static_cast<int>(i + 1));
      EXPECT_EQ(ch.offset, next);
      EXPECT_FALSE(ch.done);
      EXPECT_EQ(ch.etag, "");
      if (i + 1 < r->chunks.size()) {
        EXPECT_EQ(ch.size, c.wantPart) << "part " << ch.number;
      }
      next += ch.size;
    }
    EXPECT_EQ(next, c.size);
    // The empty size yields no chunks, and back() must not be called on an empty vector.
    if (c.wantCount > 0) {
      EXPECT_EQ(r->chunks.back().size, c.wantLast);
    }
  }
}

TEST(SplitSizeIntoChunks, RejectedPartSizes) {
  // One byte below the minimum of 1 MiB. Zero is not rejected this way, because it asks for
  // automatic sizing.
  auto small = SplitSizeIntoChunks(10 * kMiB, kMiB - 1);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().Message(), "partSize>=1048576 is required");
  // A given part size fails once it would take more than 9999 full parts:
  // 1 MiB parts from 10000 MiB on, 16 MiB parts from 10000 x 16 MiB (so at
  // 160 GiB), whereas the automatic size doubles instead.
  for (auto [size, part] :
       {std::pair{10000 * kMiB, kMiB}, std::pair{10000 * 16 * kMiB, 16 * kMiB},
        std::pair{160 * kGiB, 16 * kMiB}, std::pair{5 * 1024 * kGiB, 512 * kMiB}}) {
    SCOPED_TRACE(size);
    // Both 160 GiB in 16 MiB parts and 5 TiB in 512 MiB parts would need 10240 parts.
    auto many = SplitSizeIntoChunks(size, part);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().Message(), "Too many parts, out of 10000");
  }
}

// Gives each test a fresh directory and removes it with its contents afterwards. The suites below
// use it through aliases, so they share the code but keep their own suite names.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/zub-upload-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string dir_;
};

using SplitFileIntoChunksTest = TempDir;

TEST_F(SplitFileIntoChunksTest, ReadsOnlyTheSize) {
  auto empty = SplitFileIntoChunks("", 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "filePath invalid");

  auto missing = SplitFileIntoChunks(dir_ + "/nope", 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos)
      << missing.error().Message();

  // A sparse file of 160 GiB: no data is written or read.
  std::string path = dir_ + "/sparse";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 160 * kGiB), 0);
  ::close(fd);
  auto big = SplitFileIntoChunks(path, 0);
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->count, 5120);
  EXPECT_EQ(big->chunks[1].offset, 32 * kMiB);
}

using FileSectionReaderTest = TempDir;

TEST_F(FileSectionReaderTest, StreamsExactlyItsRange) {
  std::string data;
  // Since 31 is odd, the byte pattern repeats only after 256 positions, so a range that starts a
  // few bytes off would not compare equal.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 31));
  std::string path = write("f", data);
  auto r = FileSectionReader::Open(path, 100, 333);
  ASSERT_TRUE(r.ok());
  auto reader = *r;
  EXPECT_EQ(reader->Size(), 333);
  EXPECT_FALSE(reader->CanSeek());
  EXPECT_EQ(GetReaderLen(*reader).value(), 333);
  std::string got;
  // The range does not divide evenly: 333 is five times 64 plus 13. The last read must therefore
  // stop at the end of the range, although the file goes on to byte 1000.
  char buf[64];
  for (;;) {
    auto n = reader->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, data.substr(100, 333));
  EXPECT_TRUE(reader->Close().ok());
  // Closing a second time is allowed and succeeds, while reading after the close is an error.
  EXPECT_TRUE(reader->Close().ok());
  EXPECT_FALSE(reader->Read(buf, 1).ok());
}

TEST_F(FileSectionReaderTest, FileThatShrankFailsInsteadOfSendingShortBody) {
  std::string path = write("f", std::string(100, 'x'));
  auto reader = *FileSectionReader::Open(path, 50, 50);
  // Shrinks the file after the reader has fixed its range of 50 to 100. Ten bytes are left up to
  // offset 60; after them the reader must report an error, because a read of 0 would pass for a
  // normal end.
  ASSERT_EQ(::truncate(path.c_str(), 60), 0);
  char buf[64];
  ASSERT_EQ(*reader->Read(buf, sizeof buf), 10u);
  EXPECT_FALSE(reader->Read(buf, sizeof buf).ok());
}

TEST_F(FileSectionReaderTest, Crc64OfFdStreamsTheWholeFile) {
  std::string data(3 * 1024 * 1024 + 17, 'q');
  // Scatters differing bytes through the filler, so that pieces hashed in the wrong order or left
  // out would change the CRC.
  for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>(i);
  std::string path = write("f", data);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto crc = Crc64OfFd(fd);
  ::close(fd);
  ASSERT_TRUE(crc.ok());
  EXPECT_EQ(*crc, platform::Crc64(0, data));
}

TEST(BoundedQueue, ProducerWaitsWhileFullAndOrderIsKept) {
  BoundedQueue<int> q(3);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      // The counter is raised only after Push returns. With three items queued, the fourth Push
      // blocks and the counter stays at 3 until the consumer pops.
      ASSERT_TRUE(q.Push(i));
      pushed.fetch_add(1);
    }
    q.Close();
  });
  // The producer cannot get more than the capacity ahead of the consumer.
  while (pushed.load() < 3) std::this_thread::yield();
  // Gives the producer time to run past the limit if the queue failed to hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pushed.load(), 3);
  // The loop ends only when Pop returns nothing, which here means closed and drained: items queued
  // before Close still come out.
  std::vector<int> got;
  while (auto v = q.Pop()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedQueue, CloseWakesWaitersAndRefusesPushes) {
  BoundedQueue<int> q(1);
  std::thread consumer([&] { EXPECT_FALSE(q.Pop().has_value()); });
  // Lets the consumer reach its wait on the empty queue, so that Close has a waiter to wake. If
  // the consumer is late, Pop finds the queue closed and still returns nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  q.Close();
  consumer.join();
  EXPECT_FALSE(q.Push(1));
}

}  // namespace
}  // namespace kavrel::zub
