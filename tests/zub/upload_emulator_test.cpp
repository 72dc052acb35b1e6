// Upload over real HTTP against the storage emulator, through the signing
// transport and the program's pooled libcurl transport: what the service
// stores, how the parts of a multipart upload travel, and how checksum
// faults and resumption are handled.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "emulator/emulator.h"
#include "platform/crc64.h"
#include "support/patterned.h"
#include "zub/auth.h"
#include "zub/client.h"

namespace kavrel::zub {
namespace {

using emulator::ZubFault;

constexpr const char* kBucket = "data-1250000000";

// Holds back the reply of part 1 until every other part has been answered,
// and records the order in which part replies come back.
class HoldFirstPart final : public platform::HttpTransport {
 public:
  HoldFirstPart(std::shared_ptr<platform::HttpTransport> inner, int parts)
      : inner_(std::move(inner)), parts_(parts) {}
  platform::Result<platform::HttpResponse> RoundTrip(
      const platform::HttpRequest& request, const platform::CallOptions& options) override {
    auto reply = inner_->RoundTrip(request, options);
    std::smatch m;
    static const std::regex part("[?&]partNumber=([0-9]+)");
    if (request.method == "PUT" && std::regex_search(request.url, m, part)) {
      const int n = std::stoi(m[1].str());
      std::unique_lock lock(mu_);
      if (n == 1) {
        cv_.wait_for(lock, std::chrono::seconds(30),
                     [&] { return finished_.size() >= static_cast<std::size_t>(parts_ - 1); });
      }
      finished_.push_back(n);
      cv_.notify_all();
    }
    return reply;
  }
  std::vector<int> finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::shared_ptr<platform::HttpTransport> inner_;
  const int parts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> finished_;
};

class UploadEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu.Start().ok());
    ASSERT_TRUE(emu.CreateBucket(kBucket).ok());
    dir = std::filesystem::temp_directory_path() /
          ("zub_upload_emu_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    client = makeClient(nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A client as the program builds it: the signing transport over the
  // default (pooled) transport, unless `inner` replaces the latter.
  std::unique_ptr<Client> makeClient(std::shared_ptr<platform::HttpTransport> inner) {
    auto signer = std::make_shared<AuthorizationTransport>(
        std::string(emulator::kDemoSecretId), std::string(emulator::kDemoSecretKey), "");
    signer->transport = inner;
    return NewClient(ParseURL("http://" + emu.ZubHost(kBucket)).value(), signer);
  }
  std::string file(const std::string& data) {
    auto path = dir / ("f" + std::to_string(files++));
    std::ofstream(path, std::ios::binary) << data;
    return path.string();
  }
  // As the program calls it: "public-read", 4 workers, automatic part size.
  static MultiUploadOptions programOptions() {
    MultiUploadOptions opt;
    opt.opt_ini.emplace();
    opt.opt_ini->acl_header_options.emplace();
    opt.opt_ini->acl_header_options->x_zub_acl = "public-read";
    opt.thread_pool_size = 4;
    return opt;
  }
  // The emulator records a request before its reply goes out: wait (a
  // bounded time) until `count` requests are on record.
  void waitRecorded(std::size_t count) {
    ASSERT_TRUE(emu.WaitForZubRequests(count, std::chrono::seconds(5)));
  }
  std::vector<emulator::ZubRecordedRequest> requests(const std::string& method,
                                                     const std::string& query) {
    std::vector<emulator::ZubRecordedRequest> out;
    for (auto& r : emu.ZubRequests()) {
      if (r.method == method && r.QueryValue(query)) out.push_back(r);
    }
    return out;
  }

  emulator::Emulator emu;
  std::unique_ptr<Client> client;
  std::filesystem::path dir;
  int files = 0;
};

TEST_F(UploadEmulatorTest, SixteenMiBPlusOneGoesUpAsTwoVerifiedParts) {
  const std::string data = testing_support::Patterned(16 * kMiB + 1, 1);
  MultiUploadOptions opt = programOptions();
  auto r = client->UploadFile(Context::Background(), "lists/a b.txt", file(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->reply.headers.Value("x-zub-hash-crc64ecma"),
            std::to_string(platform::Crc64(0, data)));
  EXPECT_EQ(r->object.key, "lists/a b.txt");
  EXPECT_FALSE(r->object.etag.empty());

  auto stored = emu.GetObject(kBucket, "lists/a b.txt");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == data);
  auto info = emu.HeadObject(kBucket, "lists/a b.txt");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->acl, "public-read");
  EXPECT_EQ(info->crc64, platform::Crc64(0, data));

  waitRecorded(4);  // start, two parts, completion
  auto parts = requests("PUT", "partNumber");
  ASSERT_EQ(parts.size(), 2u);
  std::map<std::string, std::string> sizes;
  for (auto& p : parts) {
    sizes[*p.QueryValue("partNumber")] = p.HeaderValue("Content-Length").value_or("");
    EXPECT_FALSE(p.HeaderValue("x-zub-acl").has_value());
    EXPECT_EQ(p.status, 200);
  }
  EXPECT_EQ(sizes["1"], "16777216");
  EXPECT_EQ(sizes["2"], "1");
  auto completes = requests("POST", "uploadId");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].HeaderValue("x-zub-acl"), "public-read");
  EXPECT_TRUE(emu.Uploads().empty());
}

TEST_F(UploadEmulatorTest, PartsFinishingOutOfOrderCompleteInAscendingOrder) {
  constexpr int kParts = 6;
  const std::string data = testing_support::Patterned(kParts * kMiB, 2);
  auto gate = std::make_shared<HoldFirstPart>(platform::NewCurlTransport(), kParts);
  auto gated = makeClient(gate);
  MultiUploadOptions opt = programOptions();
  opt.part_size = 1;
  auto r = gated->UploadFile(Context::Background(), "k", file(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto finished = gate->finished();
  ASSERT_EQ(finished.size(), static_cast<std::size_t>(kParts));
  EXPECT_EQ(finished.back(), 1);

  waitRecorded(kParts + 2);
  auto completes = requests("POST", "uploadId");
  ASSERT_EQ(completes.size(), 1u);
  std::vector<int> listed;
  std::regex part("<PartNumber>([0-9]+)</PartNumber>");
  const std::string& body = completes[0].body;
  for (std::sregex_iterator m(body.begin(), body.end(), part), e; m != e; ++m) {
    listed.push_back(std::stoi((*m)[1].str()));
  }
  EXPECT_EQ(listed, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(emu.GetObject(kBucket, "k") == data);
}

TEST_F(UploadEmulatorTest, WholeObjectCrcMismatchFails) {
  emu.ScriptZub(ZubFault::WrongCrc().On("POST").WithQuery("uploadId"));
  const std::string data = testing_support::Patterned(2 * kMiB + 7, 3);
  MultiUploadOptions opt = programOptions();
  opt.part_size = 1;
  auto r = client->UploadFile(Context::Background(), "k", file(data), opt);
  ASSERT_FALSE(r.ok());
  const std::uint64_t crc = platform::Crc64(0, data);
  EXPECT_EQ(r.error().Message().rfind(
                fmt::format("verification failed, want:{}, return:{}, ", crc, crc + 1), 0),
            0u)
      << r.error().Message();
}

TEST_F(UploadEmulatorTest, PartCrcMismatchFailsThePartAfterThreeAttempts) {
  emu.ScriptZub(ZubFault::WrongCrc().On("PUT").WithQuery("partNumber").Times(3));
  const std::string data = testing_support::Patterned(2 * kMiB, 4);
  MultiUploadOptions opt = programOptions();
  opt.part_size = 1;
  opt.thread_pool_size = 1;  // the three faults meet the same part
  auto r = client->UploadFile(Context::Background(), "k", file(data), opt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(
      r.error().Message().find("part 1 failed to get resp content. error: verification failed"),
      std::string::npos)
      << r.error().Message();
  waitRecorded(4);  // start, the part's three attempts
  EXPECT_TRUE(requests("POST", "uploadId").empty());
  EXPECT_FALSE(emu.HeadObject(kBucket, "k").has_value());
  EXPECT_EQ(emu.Uploads().size(), 1u);  // left unfinished, never aborted
}

TEST_F(UploadEmulatorTest, ResumesAnUnfinishedUpload) {
  const std::string data = testing_support::Patterned(4 * kMiB + 100, 5);
  const std::string path = file(data);
  // An earlier run sent parts 1 and 2, then stopped.
  auto started = client->InitiateMultipartUpload(Context::Background(), "k");
  ASSERT_TRUE(started.ok());
  const InitiateMultipartUploadResult& ini = *started;
  for (int n : {1, 2}) {
    ObjectUploadPartOptions partOpt;
    partOpt.content_length = kMiB;
    auto reader = FileSectionReader::Open(path, (n - 1) * kMiB, kMiB).value();
    ASSERT_TRUE(
        client->UploadPart(Context::Background(), "k", ini.upload_id, n, reader, &partOpt).ok());
  }
  waitRecorded(3);
  emu.ClearZubRequests();

  MultiUploadOptions opt = programOptions();
  opt.part_size = 1;
  opt.check_point = true;
  auto r = client->UploadFile(Context::Background(), "k", path, opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  waitRecorded(6);                                   // two listings, three parts, completion
  EXPECT_TRUE(requests("POST", "uploads").empty());  // no new upload was started
  auto parts = requests("PUT", "partNumber");
  std::set<std::string> sent;
  for (auto& p : parts) {
    EXPECT_EQ(p.QueryValue("uploadId"), ini.upload_id);
    sent.insert(*p.QueryValue("partNumber"));
  }
  EXPECT_EQ(sent, (std::set<std::string>{"3", "4", "5"}));
  EXPECT_TRUE(emu.GetObject(kBucket, "k") == data);
  EXPECT_TRUE(emu.Uploads().empty());
}

TEST_F(UploadEmulatorTest, PartsReuseConnections) {
  const std::string data = testing_support::Patterned(12 * kMiB, 6);
  MultiUploadOptions opt = programOptions();
  opt.part_size = 1;
  const std::uint64_t before = emu.ZubConnections();
  auto r = client->UploadFile(Context::Background(), "k", file(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  waitRecorded(14);
  EXPECT_EQ(requests("PUT", "partNumber").size(), 12u);
  // Start, 12 parts and completion over at most one connection per worker.
  const std::uint64_t used = emu.ZubConnections() - before;
  EXPECT_GE(used, 1u);
  EXPECT_LE(used, 4u);
}

}  // namespace
}  // namespace kavrel::zub
