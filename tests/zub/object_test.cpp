// Object probe and single upload over a fake transport: paths, headers,
// the length rules, retries with rewinding and the file wrapper's tries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/crc64.h"
#include "support/fake_transport.h"
#include "zub/auth.h"
#include "zub/client.h"
#include "zub/settings.h"

namespace kavrel::zub {
namespace {

using testing::FakeTransport;

// Tests object probes and single uploads by choosing the replies of a fake transport and looking
// at the requests it records. The fixture chains client, signing transport and fake, so a recorded
// request is already signed. The uploads read from a file, a seekable string, a buffer that cannot
// seek and a reader that merely claims a size, since the kind of reader decides the length sent
// and whether a failed upload is tried again. A queued reply or a handler has to be in place
// before the call it answers.
class SizedReader final : public FixedLengthReader {
 public:
  explicit SizedReader(std::int64_t size) : size_(size) {}
  // Reports the end of the data at once, so a case can claim a size of 5GB without producing a
  // byte.
  platform::Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
  std::int64_t Size() const override { return size_; }

 private:
  std::int64_t size_;
};

struct ObjectTest : ::testing::Test {
  // Shared with the signer, so a test can still queue replies and read the recorded requests after
  // the client is built.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::string root = "https://mybucket-1250000000.zub.ap-test." + CurrentDomains().primary;
  std::unique_ptr<Client> client;
  std::filesystem::path dir;

  void SetUp() override {
    auto signer = std::make_shared<AuthorizationTransport>("AKID", "key", "");
    // Requests pass from the client through the signer to the fake, which therefore sees the
    // Authorization header too.
    signer->transport = transport;
    client = NewClient(ParseURL(root).value(), signer);
    // The process id and test name keep tests that run in parallel from sharing a directory, or
    // from removing each other's in TearDown.
    dir = std::filesystem::temp_directory_path() /
          ("zub_object_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string File(const std::string& content) {
    auto path = dir / "f.txt";
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path is returned. A second call in the same test would overwrite the file.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  void AnswerWithCrc() {
    // The reply is made from the recorded request, so it fits whatever body was sent and the
    // upload passes its checksum comparison.
    transport->SetHandler([](const testing::SeenRequest& rec, const platform::CallOptions&) {
      return FakeTransport::CrcReply(rec);
    });
  }
};

TEST_F(ObjectTest, KeysAreEncodedInPaths) {
  // No reply is queued here. The fake then answers with success, which is enough to look at the
  // paths.
  ASSERT_TRUE(client->HeadObject(platform::Context::Background(), "dir/a b.txt").ok());
  ASSERT_TRUE(client->HeadObject(platform::Context::Background(), "x(1)*!'~.txt").ok());
  // The slash inside the key becomes %2F and the space %20, so the key stays a single path
  // segment. The punctuation of the second key is left as it is.
  EXPECT_EQ(transport->Request(0).request.url, root + "/dir%2Fa%20b.txt");
  EXPECT_EQ(transport->Request(0).request.method, "HEAD");
  EXPECT_EQ(transport->Request(1).request.url, root + "/x(1)*!'~.txt");
}

TEST_F(ObjectTest, HeadOfAnAbsentObjectIsNotFoundWithItsReply) {
  transport->AddReply(FakeTransport::Reply(404, "", {{"X-Zub-Request-Id", "h-1"}}));
  auto res = client->HeadObject(platform::Context::Background(), "k");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind(), platform::ErrorKind::kNotFound);
  ASSERT_NE(ReplyOf(res.error()), nullptr);
  EXPECT_EQ(ReplyOf(res.error())->status_code, 404);
  EXPECT_EQ(ReplyOf(res.error())->RequestId(), "h-1");
  // A 404 is final: the probe is not tried again.
  EXPECT_EQ(transport->RequestCount(), 1u);
}

TEST_F(ObjectTest, ReaderLengths) {
  auto file = FileReader::Open(File("0123456789"));
  ASSERT_TRUE(file.ok());
  char buf[4];
  ASSERT_TRUE((*file)->Read(buf, 4).ok());
  EXPECT_EQ(GetReaderLen(**file).value(), 10);  // whole file, whatever the position

  StringReader text("abcdef");
  ASSERT_TRUE(text.Read(buf, 4).ok());
  // Six bytes less the four already read. Unlike a file, a string counts from its position, and
  // the seek to 100 below gives 0 rather than a negative length.
  EXPECT_EQ(GetReaderLen(text).value(), 2);
  ASSERT_TRUE(text.Seek(100).ok());
  EXPECT_EQ(GetReaderLen(text).value(), 0);

  BufferReader buffer("abc");
  EXPECT_EQ(GetReaderLen(buffer).value(), 3);

  auto inner = std::make_shared<StringReader>("0123456789");
  // The limit of 4 decides the length, not the ten bytes underneath.
  LimitedReadCloser limited(inner, 4);
  EXPECT_EQ(GetReaderLen(limited).value(), 4);
  std::string got;
  // A count of 0 marks the end. Reads ask for 3 bytes, so the limit falls inside the second one:
  // with full reads the counts are 3, 1 and 0.
  for (;;) {
    auto n = limited.Read(buf, 3);
    ASSERT_TRUE(n.ok());
    if (n.value() == 0) break;
    got.append(buf, n.value());
  }
  EXPECT_EQ(got, "0123");
  EXPECT_EQ(GetReaderLen(limited).value(), 0);

  EXPECT_EQ(GetReaderLen(SizedReader(7)).value(), 7);

  // Derives from Reader alone and so offers no length. GetReaderLen fails on it, while
  // CheckReaderLen accepts it: an unknown length does not count as too long.
  class Opaque final : public Reader {
    platform::Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
  } opaque;
  auto unknown = GetReaderLen(opaque);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "can't get reader content length, unkown reader type");
  EXPECT_TRUE(CheckReaderLen(opaque).ok());
}

TEST_F(ObjectTest, SingleUploadLimit) {
  AnswerWithCrc();
  // The limit itself is allowed. One byte more is refused before anything reaches the transport,
  // so the request count stays at 1.
  auto exact = client->PutObject(platform::Context::Background(), "k",
                                 std::make_shared<SizedReader>(kSingleUploadLimit), nullptr);
  EXPECT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(transport->RequestCount(), 1u);
  auto over = client->PutObject(platform::Context::Background(), "k",
                                std::make_shared<SizedReader>(kSingleUploadLimit + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "The single object size you upload can not be larger than 5GB");
  EXPECT_EQ(transport->RequestCount(), 1u);

  auto nil = client->PutObject(platform::Context::Background(), "k", nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Message(), "reader is nil");
}

TEST_F(ObjectTest, PutOfAFileDeclaresAndSignsItsLength) {
  AnswerWithCrc();
  auto file = FileReader::Open(File("0123456789"));
  ObjectPutOptions opt;
  // The group is an optional and has to be created before a field in it can be set.
  opt.acl_header_options.emplace();
  opt.acl_header_options->x_zub_acl = "public-read";
  auto res = client->PutObject(platform::Context::Background(), "dir/k",
                               std::shared_ptr<Reader>(std::move(file).value()), &opt);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(transport->RequestCount(), 1u);
  const auto& rec = transport->Request(0);
  EXPECT_EQ(rec.request.method, "PUT");
  EXPECT_EQ(rec.request.url, root + "/dir%2Fk");
  EXPECT_EQ(rec.body, "0123456789");
  EXPECT_EQ(rec.declared_length, std::optional<std::uint64_t>(10));
  EXPECT_EQ(rec.request.headers.Value("Content-Length"), "10");
  EXPECT_EQ(rec.request.headers.Value("X-Zub-Acl"), "public-read");
  // The signed names are lower-case, sorted and joined by ';'. The '&' in the search text fixes
  // the end of the list, so an additional signed header would fail the test.
  EXPECT_NE(rec.request.headers.Value("Authorization")
                .find("j-header-list=content-length;host;x-zub-acl&"),
            std::string::npos)
      << rec.request.headers.Value("Authorization");
  // The caller's options are not touched.
  EXPECT_FALSE(opt.object_put_header_options.has_value());
}

TEST_F(ObjectTest, PutRewindsForServerErrors) {
  int calls = 0;
  transport->SetHandler([&](const testing::SeenRequest& rec, const platform::CallOptions&) {
    // Calls one and two get a 500 and the third a matching checksum, so success takes exactly
    // three requests.
    return ++calls < 3 ? FakeTransport::Reply(500, "") : FakeTransport::CrcReply(rec);
  });
  auto reader = std::make_shared<StringReader>("xxhello");
  char skip[2];
  ASSERT_TRUE(reader->Read(skip, 2).ok());  // uploads start at the current position
  auto res = client->PutObject(platform::Context::Background(), "k", reader);
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(transport->RequestCount(), 3u);
  // Each retry has to go back to offset 2, where the upload began. Going back to 0 would send
  // "xxhello", and not going back would send nothing.
  for (const auto& rec : transport->Requests()) EXPECT_EQ(rec.body, "hello");
}

TEST_F(ObjectTest, PutWithoutSeekGetsOneAttempt) {
  transport->AddReply(FakeTransport::Reply(500, ""));
  // A buffer that cannot be rewound cannot supply its body twice, so the 500 is returned at once.
  // Only one reply is queued, and a second attempt would show up in the count.
  auto res = client->PutObject(platform::Context::Background(), "k",
                               std::make_shared<BufferReader>("abc"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(transport->RequestCount(), 1u);
  EXPECT_EQ(res.error().As<ErrorResponse>()->StatusCode(), 500);
}

TEST_F(ObjectTest, PutCrcMismatchIsFinalInsideARetryError) {
  // The status is 200, so the checksum header alone tells that the upload went wrong.
  transport->AddReply(FakeTransport::Reply(200, "", {{"x-zub-hash-crc64ecma", "12345"}}));
  auto res = client->PutObject(platform::Context::Background(), "k",
                               std::make_shared<StringReader>("abc"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(transport->RequestCount(), 1u);
  ASSERT_TRUE(res.error().Is<RetryError>());
  // The reply that came with the mismatch stays reachable.
  ASSERT_NE(ReplyOf(res.error()), nullptr);
  EXPECT_EQ(ReplyOf(res.error())->headers.Value("x-zub-hash-crc64ecma"), "12345");
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves open
  // what follows it.
  EXPECT_EQ(res.error().Message().rfind(
                "verification failed, want:" + std::to_string(platform::Crc64(0, "abc")) +
                    ", return:12345, x-zub-hash-crc64ecma:12345, err:<nil>",
                0),
            0u)
      << res.error().Message();
}

TEST_F(ObjectTest, CloneCopiesEverything) {
  ObjectPutOptions src;
  src.object_put_header_options.emplace();
  src.object_put_header_options->content_type = "text/plain";
  src.object_put_header_options->x_zub_meta_xxx.emplace();
  src.object_put_header_options->x_zub_meta_xxx->Add("x-zub-meta-a", "1");
  src.inner_switch_url = ParseURL("http://h/").value();
  ObjectPutOptions copy = CloneObjectPutOptions(&src);
  // The source never set this group. The clone creates it, so code that works on a copy can fill
  // in fields without checking first.
  ASSERT_TRUE(copy.acl_header_options.has_value());
  // Adding to the copy must not show in the source, as it would if both shared the same header
  // fields.
  copy.object_put_header_options->x_zub_meta_xxx->Add("x-zub-meta-b", "2");
  EXPECT_EQ(src.object_put_header_options->x_zub_meta_xxx->fields().size(), 1u);
  EXPECT_EQ(copy.object_put_header_options->content_type, "text/plain");
  EXPECT_EQ(copy.inner_switch_url->host, "h");
  // A null source is accepted and gives options with both groups present.
  ObjectPutOptions none = CloneObjectPutOptions(nullptr);
  EXPECT_TRUE(none.acl_header_options && none.object_put_header_options);
}

}  // namespace
}  // namespace kavrel::zub
