/*
 * Drives a TeeReader over a scripted in-memory source and checks what comes out on each side.
 * Bytes pulled through Read go to the caller and to an optional writer, while an optional listener
 * is told of the start, the data and the end or failure. The kind of writer settles which results
 * exist afterwards: a CRC digest gives both a CRC and a sum, another hash only a sum, a plain
 * writer neither. Digests describe what has been read so far, so most tests drain the tee before
 * comparing them.
 */
#include "zub/internal/tee_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crc64.h"
#include "platform/crypto.h"

namespace kavrel::zub {
namespace {

using platform::Error;
using platform::Result;

// Yields `data` in steps of at most `step` bytes; fails after `fail_after`
// bytes when set.
class ScriptedSource final : public Reader {
 public:
  // The default limit of SIZE_MAX is never reached by pos_, so a source built without it does not
  // fail.
  ScriptedSource(std::string data, std::size_t step, std::size_t fail_after = SIZE_MAX)
      : data_(std::move(data)), step_(step), fail_after_(fail_after) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    // The limit is tested before a read and does not shorten it. With step 4 and fail_after 4, the
    // first call still delivers 4 bytes and the second one fails.
    if (pos_ >= fail_after_) return Error("disk on fire");
    // At the end the remainder is 0, so n is 0, which readers take as end of data. The subtraction
    // is unsigned, so pos_ must stay within the data.
    std::size_t n = std::min({size, step_, data_.size() - pos_});
    data_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }
  bool CanSeek() const override { return true; }
  Result<std::int64_t> Position() const override { return static_cast<std::int64_t>(pos_); }
  platform::Status Seek(std::int64_t offset) override {
    pos_ = static_cast<std::size_t>(offset);
    return {};
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t fail_after_;
  std::size_t pos_ = 0;
};

// Keeps a copy of each event in arrival order, so tests can check the sequence by index.
class Recorder final : public ProgressListener {
 public:
  void ProgressChangedCallback(const ProgressEvent& event) override { events.push_back(event); }
  std::vector<ProgressEvent> events;
};

// Collects the input and hashes it only in Sum(), so Reset() merely has to drop the collected
// bytes.
class Md5Digest final : public Hash {
 public:
  platform::Status Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  std::string Sum() const override { return platform::Md5(data_); }
  void Reset() override { data_.clear(); }

 private:
  std::string data_;
};

// Implements Writer but not Hash, so it has no sum to offer and no Reset() that a rewind could
// use.
class PlainSink final : public Writer {
 public:
  platform::Status Write(std::string_view) override { return {}; }
};

// Drains the source until a read of zero bytes. A failed read marks the test as failed and returns
// what had arrived. The step is the buffer size and must be above 0, since an empty read would
// look like the end.
std::string readAll(platform::BodySource& source, std::size_t step = 4) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto n = source.Read(buf.data(), buf.size());
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(TeeReader, PassesBytesThroughAndComputesCrc64) {
  const std::string data = "0123456789";
  TeeReader tee(std::make_shared<ScriptedSource>(data, 3), std::make_shared<Crc64Digest>(),
                static_cast<std::int64_t>(data.size()), nullptr);
  // The source gives at most 3 bytes per call, so the ten arrive as 3, 3, 3 and 1, and the digest
  // is fed in pieces.
  EXPECT_EQ(readAll(tee), data);
  EXPECT_EQ(tee.Size(), 10);
  EXPECT_EQ(tee.Length(), 10u);
  EXPECT_TRUE(tee.VerifyCrc());
  // The switch only changes the answer of VerifyCrc(); the CRC stays available afterwards.
  tee.SetDisableCheckSum(true);
  EXPECT_FALSE(tee.VerifyCrc());
  EXPECT_TRUE(tee.HasCrc64());
  EXPECT_EQ(tee.Crc64(), platform::Crc64(0, data));
  EXPECT_EQ(tee.ConsumedBytes(), 10);
  // Big-endian digest bytes of the same value.
  std::string sum = tee.Sum();
  ASSERT_EQ(sum.size(), 8u);
  std::uint64_t v = 0;
  // Each round moves the earlier bytes up by 8 bits, so the first byte ends up highest. The cast
  // keeps bytes from 0x80 up from being sign-extended.
  for (char c : sum) v = (v << 8) | static_cast<unsigned char>(c);
  EXPECT_EQ(v, tee.Crc64());
}

TEST(TeeReader, ProgressEventsOfAFullRead) {
  auto rec = std::make_shared<Recorder>();
  TeeReader tee(std::make_shared<ScriptedSource>("abcdefghij", 4), nullptr, 10, rec);
  EXPECT_EQ(readAll(tee, 16), "abcdefghij");
  using T = ProgressEventType;
  ASSERT_EQ(rec->events.size(), 5u);  // started, 4 + 4 + 2 bytes, completed
  EXPECT_EQ(rec->events[0].event_type, T::kProgressStartedEvent);
  EXPECT_EQ(rec->events[0].total_bytes, 10);
  const std::int64_t rw[] = {4, 4, 2}, consumed[] = {4, 8, 10};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rec->events[i + 1].event_type, T::kProgressDataEvent);
    EXPECT_EQ(rec->events[i + 1].rw_bytes, rw[i]);
    EXPECT_EQ(rec->events[i + 1].consumed_bytes, consumed[i]);
  }
  EXPECT_EQ(rec->events[4].event_type, T::kProgressCompletedEvent);
  EXPECT_EQ(rec->events[4].consumed_bytes, 10);
  // Reading past the end again sends nothing more.
  char c;
  EXPECT_EQ(*tee.Read(&c, 1), 0u);
  EXPECT_EQ(rec->events.size(), 5u);
}

TEST(TeeReader, ReadFailureSendsFailedEvent) {
  auto rec = std::make_shared<Recorder>();
  TeeReader tee(std::make_shared<ScriptedSource>("abcdefghij", 4, 4), nullptr, 10, rec);
  char buf[8];
  ASSERT_EQ(*tee.Read(buf, sizeof buf), 4u);
  auto n = tee.Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "disk on fire");
  ASSERT_EQ(rec->events.size(), 3u);
  EXPECT_EQ(rec->events[2].event_type, ProgressEventType::kProgressFailedEvent);
  // The failed read adds nothing, so the count stays at the 4 bytes delivered before it.
  EXPECT_EQ(rec->events[2].consumed_bytes, 4);
  ASSERT_TRUE(rec->events[2].err.has_value());
  EXPECT_EQ(rec->events[2].err->Message(), "disk on fire");
}

TEST(TeeReader, WriterKindsDecideCrcAndSum) {
  TeeReader md5(std::make_shared<ScriptedSource>("abc", 8), std::make_shared<Md5Digest>(), 3,
                nullptr);
  readAll(md5);
  EXPECT_FALSE(md5.HasCrc64());
  EXPECT_EQ(md5.Crc64(), 0u);
  EXPECT_EQ(md5.Sum(), platform::Md5("abc"));

  TeeReader plain(std::make_shared<ScriptedSource>("abc", 8), std::make_shared<PlainSink>(), 3,
                  nullptr);
  readAll(plain);
  EXPECT_EQ(plain.Crc64(), 0u);
  EXPECT_EQ(plain.Sum(), "");
  EXPECT_FALSE(plain.CanRewind());  // the copy already written cannot be taken back
}

TEST(TeeReader, RewindStartsTheDigestOver) {
  TeeReader tee(std::make_shared<ScriptedSource>("hello world", 5), std::make_shared<Crc64Digest>(),
                11, nullptr);
  char buf[5];
  // Leaves the digest fed with 5 of 11 bytes. Without a reset on rewind, the CRC would cover
  // "hellohello world".
  ASSERT_EQ(*tee.Read(buf, sizeof buf), 5u);
  ASSERT_TRUE(tee.CanRewind());
  ASSERT_TRUE(tee.Rewind().ok());
  EXPECT_EQ(readAll(tee), "hello world");
  EXPECT_EQ(tee.Crc64(), platform::Crc64(0, "hello world"));
}

TEST(TeeReader, EmptySourceHasCrcZero) {
  auto rec = std::make_shared<Recorder>();
  TeeReader tee(std::make_shared<ScriptedSource>("", 4), std::make_shared<Crc64Digest>(), 0, rec);
  EXPECT_EQ(readAll(tee), "");
  EXPECT_EQ(tee.Crc64(), 0u);
  // Only the start and the completion are reported, as no bytes means no data event.
  ASSERT_EQ(rec->events.size(), 2u);
  EXPECT_EQ(rec->events[1].event_type, ProgressEventType::kProgressCompletedEvent);
}

}  // namespace
}  // namespace kavrel::zub
