// The storage client over real HTTP against the emulator's object storage
// listener, which checks every signature: probes, listing pages, object head
// and upload, and the faults the pipeline must survive or report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "emulator/emulator.h"
#include "platform/crc64.h"
#include "zub/auth.h"
#include "zub/client.h"

namespace kavrel::zub {
namespace {

using emulator::ZubFault;
using platform::Context;

// The emulator is given kId and kKey in SetUp and the clients sign with the same pair, so a change
// to either has to reach both sides.
constexpr const char* kBucket = "bkt-1250000000";
constexpr const char* kId = "AKIDzubclienttest";
constexpr const char* kKey = "zubClientTestKey";

// gtest builds a new fixture object for each test, so request records, scripted faults and the
// connection count don't carry over from one test to the next.
class ZubIntegrationTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, which is why emu_
  // is set before the first check.
  void SetUp() override {
    emulator::Options options;
    options.keys = {{kId, kKey, ""}};
    emu_ = std::make_unique<emulator::Emulator>(options);
    ASSERT_TRUE(emu_->Start().ok());
    ASSERT_TRUE(emu_->CreateBucket(kBucket).ok());
    client_ = MakeClient(kBucket);
    // The process id and test name keep tests running in parallel from sharing a directory, as in
    // zub_integration_4711_ProbeBuckets.
    dir_ = std::filesystem::temp_directory_path() /
           ("zub_integration_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    emu_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Passing a key other than the registered one yields a client whose signatures the emulator
  // refuses; the bucket need not exist either.
  std::unique_ptr<Client> MakeClient(const std::string& bucket, const std::string& key = kKey) {
    return NewClient(ParseURL("http://" + emu_->ZubHost(bucket)).value(),
                     std::make_shared<AuthorizationTransport>(kId, key, ""));
  }

  // Every call overwrites the same upload.bin, so finish one upload before preparing the next. The
  // temporary stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is handed out.
  std::string File(const std::string& content) {
    auto path = dir_ / "upload.bin";
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Requests the listener recorded. It records a request before replying, so
  // once the client is done every request it had answered (surplus ones too)
  // is on record; the wait (within a bound) covers one the client gave up on.
  std::size_t Recorded(std::size_t expected) {
    // The outcome of the wait is dropped on purpose: returning the real count lets the caller's
    // comparison fail on too few requests as well as on too many.
    emu_->WaitForZubRequests(expected, std::chrono::seconds(2));
    return emu_->ZubRequestCount();
  }
  // Starts a new count inside a test, so that a later Recorded(3) covers only what was sent after
  // this point.
  void Clear() {
    Recorded(0);
    emu_->ClearZubRequests();
  }

  // A deadline as every operation of the program has.
  static Context Deadline(std::chrono::milliseconds d = std::chrono::seconds(20)) {
    // The clock starts at this call, so each operation takes a new Deadline() instead of sharing
    // one across a loop.
    return Context::WithTimeout(Context::Background(), d).first;
  }

  // Declared before client_ and therefore destroyed after it.
  std::unique_ptr<emulator::Emulator> emu_;
  std::unique_ptr<Client> client_;
  std::filesystem::path dir_;
};

TEST_F(ZubIntegrationTest, ProbeBuckets) {
  auto exists = client_->HeadBucket(Deadline());
  ASSERT_TRUE(exists.ok()) << exists.error().Message();
  EXPECT_EQ(exists->arch, "");

  auto missing = MakeClient("nope-1")->HeadBucket(Deadline());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), platform::ErrorKind::kNotFound);

  // The flag makes the bucket report "PNS" as its arch, where the plain bucket above reports an
  // empty string.
  ASSERT_TRUE(emu_->CreateBucket("pns-1", true).ok());
  auto head = MakeClient("pns-1")->HeadBucket(Deadline());
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->arch, "PNS");
  EXPECT_FALSE(head->reply.RequestId().empty());

  // A wrong key is refused by the service: a 403 ErrorResponse, not retried.
  Clear();
  auto denied = MakeClient(kBucket, "wrong-key")->HeadBucket(Deadline());
  ASSERT_FALSE(denied.ok());
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(denied.error().As<ErrorResponse>(), nullptr);
  EXPECT_EQ(denied.error().As<ErrorResponse>()->StatusCode(), 403);
  EXPECT_EQ(Recorded(1), 1u);
}

TEST_F(ZubIntegrationTest, ListingPagesWithEncodedKeys) {
  // Index 1234 becomes "logs/dir 01/f(1234).txt". The zero padding makes name order equal index
  // order, which the front and back checks rely on; the spaces and parentheses make the URL
  // encoding matter.
  ASSERT_TRUE(emu_->AddObjects(kBucket, 2500,
                               [](std::size_t i) {
                                 char key[64];
                                 std::snprintf(key, sizeof key, "logs/dir %02zu/f(%04zu).txt",
                                               i / 1000, i);
                                 return emulator::ZubObjectSpec{key, "x"};
                               })
                  .ok());
  // Lies outside the prefix; if the filter failed, the key count would be 2501.
  ASSERT_TRUE(emu_->PutObject(kBucket, "other/k", "y").ok());

  ListRequest request{.prefix = "logs/", .max_keys = 1000, .encoding_type = "url"};
  std::vector<std::string> keys;
  int pages = 0;
  ListPage page;
  // 2500 keys at 1000 a page arrive as 1000, 1000 and 500. The same page object is refilled each
  // round, so its keys are decoded into strings of their own before the next call.
  for (;;) {
    auto res = client_->ListObjects(Deadline(), request, page);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    ++pages;
    for (std::string_view key : page.keys) keys.push_back(DecodeUriComponent(key).text);
    if (!page.is_truncated) break;
    // With encoding_type "url" the marker comes back encoded, while the request takes the plain
    // key. Passing it on undecoded would name a different position in the listing.
    request.marker = DecodeUriComponent(page.next_marker).text;
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(keys.size(), 2500u);
  EXPECT_EQ(keys.front(), "logs/dir 00/f(0000).txt");
  EXPECT_EQ(keys.back(), "logs/dir 02/f(2499).txt");

  // The delimiter folds everything up to the next slash into one entry, so 2500 keys shrink to the
  // three directories 00, 01 and 02, in order.
  const ListRequest grouped{.prefix = "logs/", .delimiter = "/", .encoding_type = "url"};
  ListPage top;
  ASSERT_TRUE(client_->ListObjects(Deadline(), grouped, top).ok());
  ASSERT_EQ(top.common_prefixes.size(), 3u);
  EXPECT_EQ(DecodeUriComponent(top.common_prefixes[1]).text, "logs/dir 01/");
}

TEST_F(ZubIntegrationTest, ListingPagesReuseOneConnection) {
  ASSERT_TRUE(emu_->AddObjects(kBucket, 2500,
                               [](std::size_t i) {
                                 return emulator::ZubObjectSpec{"k" + std::to_string(i), ""};
                               })
                  .ok());
  ListRequest request{.max_keys = 1000};
  int pages = 0;
  ListPage page;
  // No encoding_type is set here, so next_marker goes back as it came. The increment also runs
  // after the last page, giving 3.
  for (bool more = true; more; ++pages) {
    ASSERT_TRUE(client_->ListObjects(Deadline(), request, page).ok());
    more = page.is_truncated;
    request.marker = page.next_marker;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(emu_->ZubConnections(), 1u);
}

TEST_F(ZubIntegrationTest, ObjectHeadAndPut) {
  const std::string content = "hello, storage\n";
  MultiUploadOptions opt;
  // Both levels are optionals and must be filled from the outside in before the ACL can be set.
  opt.opt_ini.emplace();
  opt.opt_ini->acl_header_options.emplace();
  opt.opt_ini->acl_header_options->x_zub_acl = "public-read";
  auto put = client_->UploadFile(Deadline(), "dir/a b(1).txt", File(content), opt);
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_EQ(emu_->GetObject(kBucket, "dir/a b(1).txt"), content);
  auto info = emu_->HeadObject(kBucket, "dir/a b(1).txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->acl, "public-read");
  EXPECT_EQ(info->crc64, platform::Crc64(0, content));
  // The declared length goes out once, and it is signed.
  ASSERT_GE(Recorded(1), 1u);
  auto requests = emu_->ZubRequests();
  EXPECT_EQ(requests.back().HeaderCount("Content-Length"), 1u);
  EXPECT_EQ(requests.back().HeaderValue("Content-Length"), std::to_string(content.size()));
  // Signed header names are listed in lower case, sorted and joined by semicolons, so this run
  // matches only if content-length is signed and no other signed name sorts between the three.
  EXPECT_NE(requests.back().HeaderValue("Authorization")->find("content-length;host;x-zub-acl"),
            std::string::npos);

  auto head = client_->HeadObject(Deadline(), "dir/a b(1).txt");
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->headers.Value("Content-Length"), std::to_string(content.size()));

  auto missing = client_->HeadObject(Deadline(), "dir/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().As<ErrorResponse>()->StatusCode(), 404);

  // An in-memory body and an empty file.
  ASSERT_TRUE(client_->PutObject(Deadline(), "mem", std::make_shared<StringReader>("abc")).ok());
  EXPECT_EQ(emu_->GetObject(kBucket, "mem"), "abc");
  auto empty = client_->UploadFile(Deadline(), "empty", File(""), MultiUploadOptions{});
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(emu_->GetObject(kBucket, "empty"), "");
}

TEST_F(ZubIntegrationTest, ServerErrorsAreRetried) {
  // Two refusals plus the success make three requests, the most the client attempts for one call.
  emu_->ScriptZub(ZubFault::Status(503).On("GET").Times(2));
  ListPage page;
  EXPECT_TRUE(client_->ListObjects(Deadline(), {}, page).ok());
  EXPECT_EQ(Recorded(3), 3u);

  Clear();
  // Now all three attempts are refused, and the caller still gets the status of the service's
  // answer.
  emu_->ScriptZub(ZubFault::Status(503).On("HEAD").Times(3));
  auto down = client_->HeadBucket(Deadline());
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().As<ErrorResponse>()->StatusCode(), 503);
  EXPECT_EQ(Recorded(3), 3u);

  // Three 503s exhaust one put; the one-part upload's next try succeeds.
  Clear();
  emu_->ScriptZub(ZubFault::Status(503).On("PUT").Times(3));
  auto put = client_->UploadFile(Deadline(), "k", File("data"), MultiUploadOptions{});
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_EQ(Recorded(4), 4u);
  EXPECT_EQ(emu_->GetObject(kBucket, "k"), "data");
}

TEST_F(ZubIntegrationTest, ClientErrorIsFinal) {
  // Without Times the fault hits a single request. A retry would therefore succeed and trip the
  // ASSERT_FALSE below, besides raising the count to 2.
  emu_->ScriptZub(ZubFault::Status(403, "AccessDenied", "not yours").On("GET"));
  ListPage page;
  auto res = client_->ListObjects(Deadline(), {}, page);
  ASSERT_FALSE(res.ok());
  const auto* er = res.error().As<ErrorResponse>();
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->code, "AccessDenied");
  EXPECT_EQ(er->msg, "not yours");
  // The request id differs from run to run, so the match stops just before it.
  EXPECT_NE(res.error().Message().find("GET http://" + emu_->ZubHost(kBucket) +
                                       "/: 403 AccessDenied(Message: not yours, RequestId: "),
            std::string::npos)
      << res.error().Message();
  EXPECT_EQ(Recorded(1), 1u);

  Clear();
  // The numeric code of a JSON error body surfaces as text, in the same field as the named codes.
  emu_->ScriptZub(ZubFault::Json(400, 40001, "bad json").On("GET"));
  res = client_->ListObjects(Deadline(), {}, page);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().As<ErrorResponse>()->code, "40001");
  EXPECT_EQ(res.error().As<ErrorResponse>()->msg, "bad json");
}

TEST_F(ZubIntegrationTest, DroppedConnections) {
  emu_->ScriptZub(ZubFault::Drop().On("HEAD"));
  EXPECT_TRUE(client_->HeadBucket(Deadline()).ok());
  EXPECT_EQ(Recorded(2), 2u);

  // Every attempt dropped. The transport may itself send once more when a
  // kept-alive connection turns out dead, so more drops are queued than the
  // three attempts need.
  Clear();
  // Three attempts with at most one resend each make six sends. errs has one entry per attempt,
  // not per send, so it stays at 3 while the recorded count may be anything from 3 to 6.
  emu_->ScriptZub(ZubFault::Drop().On("HEAD").Times(6));
  auto res = client_->HeadBucket(Deadline());
  ASSERT_FALSE(res.ok());
  const auto* re = res.error().As<RetryError>();
  ASSERT_NE(re, nullptr) << res.error().Message();
  EXPECT_EQ(re->errs.size(), 3u);
  std::size_t sent = Recorded(3);
  EXPECT_GE(sent, 3u);
  EXPECT_LE(sent, 6u);
}

TEST_F(ZubIntegrationTest, DeadlineEndsEveryAttempt) {
  emu_->ScriptZub(ZubFault::Delay(std::chrono::seconds(5)).On("HEAD"));
  auto start = std::chrono::steady_clock::now();
  auto res = client_->HeadBucket(Deadline(std::chrono::milliseconds(300)));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The bound lies below the 5 second delay, so passing shows that the call didn't wait for the
  // reply, yet it leaves slack over 300 ms for a slow machine.
  EXPECT_LT(elapsed, std::chrono::seconds(4));
  ASSERT_FALSE(res.ok());
  // The first attempt uses up the whole deadline; the other two fail on the expired context, and
  // each adds its own entry to the joined message.
  EXPECT_EQ(res.error().Message(),
            "context deadline exceeded; context deadline exceeded; context deadline exceeded");
}

TEST_F(ZubIntegrationTest, CrcMismatchIsReported) {
  emu_->ScriptZub(ZubFault::WrongCrc().On("PUT"));
  auto res = client_->PutObject(Deadline(), "k", std::make_shared<StringReader>("abc"));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is<RetryError>());
  // rfind with position 0 is a starts-with test: the message must open with the checksum computed
  // locally over "abc".
  EXPECT_EQ(res.error().Message().rfind(
                "verification failed, want:" + std::to_string(platform::Crc64(0, "abc")), 0),
            0u)
      << res.error().Message();
  // The error has the type RetryError, yet one request shows that a checksum mismatch isn't sent
  // again.
  EXPECT_EQ(Recorded(1), 1u);
}

TEST_F(ZubIntegrationTest, InvalidBucketSendsNothing) {
  // A client can be built without a base URL; the fault shows up as an error result on first use,
  // before anything reaches the network.
  auto client = NewClient(std::nullopt, std::make_shared<AuthorizationTransport>(kId, kKey, ""));
  auto res = client->HeadBucket(Deadline());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "invalid bucket format, please check your zub.BaseURL");
  EXPECT_EQ(Recorded(0), 0u);
}

}  // namespace
}  // namespace kavrel::zub
