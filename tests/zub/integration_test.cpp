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
#include "zub/bucket.h"
#include "zub/object.h"

namespace kavrel::zub {
namespace {

using emulator::Fault;
using emulator::ZubFault;
using platform::Context;

constexpr const char* kBucket = "bkt-1250000000";
constexpr const char* kId = "AKIDzubclienttest";
constexpr const char* kKey = "zubClientTestKey";

class ZubIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options options;
    options.keys = {{kId, kKey, ""}};
    emu_ = std::make_unique<emulator::Emulator>(options);
    ASSERT_TRUE(emu_->Start().ok());
    ASSERT_TRUE(emu_->CreateBucket(kBucket).ok());
    client_ = MakeClient(kBucket);
    dir_ = std::filesystem::temp_directory_path() /
           ("zub_integration_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    emu_->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Client> MakeClient(const std::string& bucket, const std::string& key = kKey) {
    BaseURL base;
    base.BucketURL = ParseURL("http://" + emu_->ZubHost(bucket)).value();
    return NewClient(&base, HttpClient{std::make_shared<AuthorizationTransport>(kId, key, "")});
  }

  std::string File(const std::string& content) {
    auto path = dir_ / "upload.bin";
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Requests the listener recorded. It records a request before replying, so
  // once the client is done every request it had answered (surplus ones too)
  // is on record; the wait (within a bound) covers one the client gave up on.
  std::size_t Recorded(std::size_t expected) {
    emu_->WaitForZubRequests(expected, std::chrono::seconds(2));
    return emu_->ZubRequestCount();
  }
  void Clear() {
    Recorded(0);
    emu_->ClearZubRequests();
  }

  // A deadline as every operation of the program has.
  static Context Deadline(std::chrono::milliseconds d = std::chrono::seconds(20)) {
    return Context::WithTimeout(Context::Background(), d).first;
  }

  std::unique_ptr<emulator::Emulator> emu_;
  std::unique_ptr<Client> client_;
  std::filesystem::path dir_;
};

TEST_F(ZubIntegrationTest, ProbeBuckets) {
  ExistResult exists = client_->Bucket->IsExist(Deadline());
  EXPECT_TRUE(exists.exists);
  EXPECT_FALSE(exists.err) << exists.err->Message();

  ExistResult missing = MakeClient("nope-1")->Bucket->IsExist(Deadline());
  EXPECT_FALSE(missing.exists);
  EXPECT_FALSE(missing.err);

  ASSERT_TRUE(emu_->CreateBucket("pns-1", true).ok());
  CallResult head = MakeClient("pns-1")->Bucket->Head(Deadline());
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.resp->Header().Value("X-Zub-Bucket-Arch"), "PNS");
  EXPECT_FALSE(head.resp->Header().Value("X-Zub-Request-Id").empty());

  // A wrong key is refused by the service: a 403 ErrorResponse, not retried.
  Clear();
  ExistResult denied = MakeClient(kBucket, "wrong-key")->Bucket->IsExist(Deadline());
  EXPECT_FALSE(denied.exists);
  ASSERT_TRUE(denied.err);
  ASSERT_NE(denied.err->As<ErrorResponse>(), nullptr);
  EXPECT_EQ(denied.err->As<ErrorResponse>()->StatusCode(), 403);
  EXPECT_EQ(Recorded(1), 1u);
}

TEST_F(ZubIntegrationTest, ListingPagesWithEncodedKeys) {
  ASSERT_TRUE(emu_->AddObjects(kBucket, 2500,
                               [](std::size_t i) {
                                 char key[64];
                                 std::snprintf(key, sizeof key, "logs/dir %02zu/f(%04zu).txt",
                                               i / 1000, i);
                                 return emulator::ZubObjectSpec{key, "x"};
                               })
                  .ok());
  ASSERT_TRUE(emu_->PutObject(kBucket, "other/k", "y").ok());

  BucketGetOptions opt;
  opt.Prefix = "logs/";
  opt.EncodingType = "url";
  opt.MaxKeys = 1000;
  std::vector<std::string> keys;
  int pages = 0;
  for (;;) {
    BucketGetResult page;
    CallResult res = client_->Bucket->Get(Deadline(), &opt, page);
    ASSERT_TRUE(res.ok()) << res.err->Message();
    ++pages;
    for (const auto& o : page.Contents) keys.push_back(decodeURIComponent(o.Key).text);
    if (!page.IsTruncated) break;
    opt.Marker = decodeURIComponent(page.NextMarker).text;
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(keys.size(), 2500u);
  EXPECT_EQ(keys.front(), "logs/dir 00/f(0000).txt");
  EXPECT_EQ(keys.back(), "logs/dir 02/f(2499).txt");

  BucketGetOptions grouped;
  grouped.Prefix = "logs/";
  grouped.Delimiter = "/";
  grouped.EncodingType = "url";
  BucketGetResult top;
  ASSERT_TRUE(client_->Bucket->Get(Deadline(), &grouped, top).ok());
  ASSERT_EQ(top.CommonPrefixes.size(), 3u);
  EXPECT_EQ(decodeURIComponent(top.CommonPrefixes[1]).text, "logs/dir 01/");
}

TEST_F(ZubIntegrationTest, ListingPagesReuseOneConnection) {
  ASSERT_TRUE(emu_->AddObjects(kBucket, 2500,
                               [](std::size_t i) {
                                 return emulator::ZubObjectSpec{"k" + std::to_string(i), ""};
                               })
                  .ok());
  BucketGetOptions opt;
  opt.MaxKeys = 1000;
  int pages = 0;
  for (bool more = true; more; ++pages) {
    BucketGetResult page;
    ASSERT_TRUE(client_->Bucket->Get(Deadline(), &opt, page).ok());
    more = page.IsTruncated;
    opt.Marker = page.NextMarker;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(emu_->ZubConnections(), 1u);
}

TEST_F(ZubIntegrationTest, ObjectHeadAndPut) {
  const std::string content = "hello, storage\n";
  ObjectPutOptions opt;
  opt.ACLHeaderOptions.emplace();
  opt.ACLHeaderOptions->XZubACL = "public-read";
  CallResult put = client_->Object->PutFromFile(Deadline(), "dir/a b(1).txt", File(content), &opt);
  ASSERT_TRUE(put.ok()) << put.err->Message();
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
  EXPECT_NE(requests.back().HeaderValue("Authorization")->find("content-length;host;x-zub-acl"),
            std::string::npos);

  CallResult head = client_->Object->Head(Deadline(), "dir/a b(1).txt", nullptr);
  ASSERT_TRUE(head.ok()) << head.err->Message();
  EXPECT_EQ(head.resp->Header().Value("Content-Length"), std::to_string(content.size()));

  CallResult missing = client_->Object->Head(Deadline(), "dir/none", nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err->As<ErrorResponse>()->StatusCode(), 404);

  // An in-memory body and an empty file.
  ASSERT_TRUE(
      client_->Object->Put(Deadline(), "mem", std::make_shared<StringReader>("abc"), nullptr).ok());
  EXPECT_EQ(emu_->GetObject(kBucket, "mem"), "abc");
  CallResult empty = client_->Object->PutFromFile(Deadline(), "empty", File(""), nullptr);
  ASSERT_TRUE(empty.ok()) << empty.err->Message();
  EXPECT_EQ(emu_->GetObject(kBucket, "empty"), "");
}

TEST_F(ZubIntegrationTest, ServerErrorsAreRetried) {
  emu_->ScriptZub(ZubFault::Status(503).On("GET").Times(2));
  BucketGetResult page;
  CallResult ok = client_->Bucket->Get(Deadline(), nullptr, page);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(Recorded(3), 3u);

  Clear();
  emu_->ScriptZub(ZubFault::Status(503).On("HEAD").Times(3));
  ExistResult down = client_->Bucket->IsExist(Deadline());
  EXPECT_FALSE(down.exists);
  ASSERT_TRUE(down.err);
  EXPECT_EQ(down.err->As<ErrorResponse>()->StatusCode(), 503);
  EXPECT_EQ(Recorded(3), 3u);

  // Three 503s exhaust one Put; the file wrapper's next try succeeds.
  Clear();
  emu_->ScriptZub(ZubFault::Status(503).On("PUT").Times(3));
  CallResult put = client_->Object->PutFromFile(Deadline(), "k", File("data"), nullptr);
  ASSERT_TRUE(put.ok()) << put.err->Message();
  EXPECT_EQ(Recorded(4), 4u);
  EXPECT_EQ(emu_->GetObject(kBucket, "k"), "data");
}

TEST_F(ZubIntegrationTest, ClientErrorIsFinal) {
  emu_->ScriptZub(ZubFault::Status(403, "AccessDenied", "not yours").On("GET"));
  BucketGetResult page;
  CallResult res = client_->Bucket->Get(Deadline(), nullptr, page);
  ASSERT_FALSE(res.ok());
  const auto* er = res.err->As<ErrorResponse>();
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->Code, "AccessDenied");
  EXPECT_EQ(er->Msg, "not yours");
  EXPECT_NE(res.err->Message().find("GET http://" + emu_->ZubHost(kBucket) +
                                    "/: 403 AccessDenied(Message: not yours, RequestId: "),
            std::string::npos)
      << res.err->Message();
  EXPECT_EQ(Recorded(1), 1u);

  Clear();
  emu_->ScriptZub(ZubFault::Json(400, 40001, "bad json").On("GET"));
  res = client_->Bucket->Get(Deadline(), nullptr, page);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err->As<ErrorResponse>()->Code, "40001");
  EXPECT_EQ(res.err->As<ErrorResponse>()->Msg, "bad json");
}

TEST_F(ZubIntegrationTest, DroppedConnections) {
  emu_->ScriptZub(ZubFault(Fault::Drop()).On("HEAD"));
  EXPECT_TRUE(client_->Bucket->IsExist(Deadline()).exists);
  EXPECT_EQ(Recorded(2), 2u);

  // Every attempt dropped. The transport may itself send once more when a
  // kept-alive connection turns out dead, so more drops are queued than the
  // three attempts need.
  Clear();
  emu_->ScriptZub(ZubFault(Fault::Drop()).On("HEAD").Times(6));
  ExistResult res = client_->Bucket->IsExist(Deadline());
  EXPECT_FALSE(res.exists);
  ASSERT_TRUE(res.err);
  const auto* re = res.err->As<RetryError>();
  ASSERT_NE(re, nullptr) << res.err->Message();
  EXPECT_EQ(re->Errs.size(), 3u);
  std::size_t sent = Recorded(3);
  EXPECT_GE(sent, 3u);
  EXPECT_LE(sent, 6u);
}

TEST_F(ZubIntegrationTest, DeadlineEndsEveryAttempt) {
  emu_->ScriptZub(ZubFault(Fault::Delay(std::chrono::seconds(5))).On("HEAD"));
  auto start = std::chrono::steady_clock::now();
  ExistResult res = client_->Bucket->IsExist(Deadline(std::chrono::milliseconds(300)));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(4));
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Message(),
            "context deadline exceeded; context deadline exceeded; context deadline exceeded");
}

TEST_F(ZubIntegrationTest, CrcMismatchIsReported) {
  emu_->ScriptZub(ZubFault::WrongCrc().On("PUT"));
  CallResult res =
      client_->Object->Put(Deadline(), "k", std::make_shared<StringReader>("abc"), nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.err->Is<RetryError>());
  EXPECT_EQ(res.err->Message().rfind(
                "verification failed, want:" + std::to_string(platform::Crc64(0, "abc")), 0),
            0u)
      << res.err->Message();
  EXPECT_EQ(Recorded(1), 1u);
}

TEST_F(ZubIntegrationTest, InvalidBucketSendsNothing) {
  BaseURL base;
  base.BucketURL = std::nullopt;
  auto client =
      NewClient(&base, HttpClient{std::make_shared<AuthorizationTransport>(kId, kKey, "")});
  ExistResult res = client->Bucket->IsExist(Deadline());
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Message(), "invalid bucket format, please check your zub.BaseURL");
  EXPECT_EQ(Recorded(0), 0u);
}

}  // namespace
}  // namespace kavrel::zub
