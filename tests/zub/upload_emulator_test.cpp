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

// Names the bucket created in the emulator and also the host the client talks to, so both must use
// this constant.
constexpr const char* kBucket = "data-1250000000";

// Holds back the reply of part 1 until every other part has been answered,
// and records the order in which part replies come back.
class HoldFirstPart final : public platform::HttpTransport {
 public:
  // The count must equal the number of parts the upload is cut into, because part 1 is released
  // once parts - 1 others have finished.
  HoldFirstPart(std::shared_ptr<platform::HttpTransport> inner, int parts)
      : inner_(std::move(inner)), parts_(parts) {}
  platform::Result<platform::HttpResponse> RoundTrip(
      const platform::HttpRequest& request, const platform::CallOptions& options) override {
    // The request is sent before the lock is taken, so parts still travel in parallel and only the
    // reply of part 1 is held back.
    auto reply = inner_->RoundTrip(request, options);
    std::smatch m;
    static const std::regex part("[?&]partNumber=([0-9]+)");
    // Only part uploads are recorded; the start and the completion are POST requests and pass
    // straight through.
    if (request.method == "PUT" && std::regex_search(request.url, m, part)) {
      const int n = std::stoi(m[1].str());
      std::unique_lock lock(mu_);
      if (n == 1) {
        // Waiting gives up the mutex, so the other workers can record their parts meanwhile. The
        // time limit keeps a missing part from hanging the test: the reply is then passed on
        // anyway, and the check of the order reveals it.
        cv_.wait_for(lock, std::chrono::seconds(30),
                     [&] { return finished_.size() >= static_cast<std::size_t>(parts_ - 1); });
      }
      // Recorded after the wait, so part 1 comes last in the list whenever the wait ended
      // normally.
      finished_.push_back(n);
      cv_.notify_all();
    }
    return reply;
  }
  // Returns a copy made under the mutex, so the caller can examine it without holding the lock.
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

// Starts a new emulator with one bucket for each test, so the counts of requests, uploads and
// connections begin afresh. The client is built last, because its address comes from the running
// emulator.
class UploadEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu.Start().ok());
    ASSERT_TRUE(emu.CreateBucket(kBucket).ok());
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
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
    // The replacement sits below the signer, so it sees requests on their way to the service. A
    // null pointer leaves the default transport in use.
    signer->transport = inner;
    return NewClient(ParseURL("http://" + emu.ZubHost(kBucket)).value(), signer);
  }
  std::string file(const std::string& data) {
    // The counter gives each file its own name, so a test can hold several sources side by side.
    auto path = dir / ("f" + std::to_string(files++));
    std::ofstream(path, std::ios::binary) << data;
    return path.string();
  }
  // As the program calls it: "public-read", 4 workers, automatic part size.
  static MultiUploadOptions programOptions() {
    MultiUploadOptions opt;
    // The options are nested optionals, so each level has to be created before a field inside it
    // can be set.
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
      // Only the presence of the parameter counts, not its value. This tells the two POST requests
      // apart: the start carries "uploads", the completion "uploadId".
      if (r.method == method && r.QueryValue(query)) out.push_back(r);
    }
    return out;
  }

  // Declared before the client and therefore destroyed after it, so the service outlives the
  // connections made to it.
  emulator::Emulator emu;
  std::unique_ptr<Client> client;
  std::filesystem::path dir;
  int files = 0;
};

TEST_F(UploadEmulatorTest, SixteenMiBPlusOneGoesUpAsTwoVerifiedParts) {
  // The smallest size that automatic sizing cuts in two: one full part of 16777216 bytes and one
  // part of a single byte.
  const std::string data = testing_support::Patterned(16 * kMiB + 1, 1);
  MultiUploadOptions opt = programOptions();
  auto r = client->UploadFile(Context::Background(), "lists/a b.txt", file(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The service reports the CRC of the whole object as decimal text, so the locally computed value
  // is turned into text as well.
  EXPECT_EQ(r->reply.headers.Value("x-zub-hash-crc64ecma"),
            std::to_string(platform::Crc64(0, data)));
  EXPECT_EQ(r->object.key, "lists/a b.txt");
  EXPECT_FALSE(r->object.etag.empty());

  auto stored = emu.GetObject(kBucket, "lists/a b.txt");
  ASSERT_TRUE(stored.has_value());
  // Compared inside EXPECT_TRUE, so a mismatch does not print 16 MiB of data.
  EXPECT_TRUE(*stored == data);
  auto info = emu.HeadObject(kBucket, "lists/a b.txt");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->acl, "public-read");
  EXPECT_EQ(info->crc64, platform::Crc64(0, data));

  waitRecorded(4);  // start, two parts, completion
  auto parts = requests("PUT", "partNumber");
  ASSERT_EQ(parts.size(), 2u);
  // Keyed by part number, because several workers send the parts and the order of the records is
  // not fixed.
  std::map<std::string, std::string> sizes;
  for (auto& p : parts) {
    sizes[*p.QueryValue("partNumber")] = p.HeaderValue("Content-Length").value_or("");
    // The access setting belongs to the object as a whole: it must be absent from the parts and
    // present on the completion.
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
  // One of the four workers is stuck with part 1 while the other three carry parts 2 to 6. With a
  // single worker nothing could release the gate before its time limit.
  auto gate = std::make_shared<HoldFirstPart>(platform::NewCurlTransport(), kParts);
  auto gated = makeClient(gate);
  MultiUploadOptions opt = programOptions();
  // The option counts in MiB, so these 6 MiB become six parts.
  opt.part_size = 1;
  auto r = gated->UploadFile(Context::Background(), "k", file(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto finished = gate->finished();
  ASSERT_EQ(finished.size(), static_cast<std::size_t>(kParts));
  EXPECT_EQ(finished.back(), 1);

  // The start, six parts and the completion make eight requests.
  waitRecorded(kParts + 2);
  auto completes = requests("POST", "uploadId");
  ASSERT_EQ(completes.size(), 1u);
  std::vector<int> listed;
  std::regex part("<PartNumber>([0-9]+)</PartNumber>");
  // The match iterators point into this text, so it has to stay alive for the whole loop;
  // completes keeps it.
  const std::string& body = completes[0].body;
  for (std::sregex_iterator m(body.begin(), body.end(), part), e; m != e; ++m) {
    listed.push_back(std::stoi((*m)[1].str()));
  }
  // The list in the completion must ascend by part number even though part 1 was answered last.
  EXPECT_EQ(listed, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(emu.GetObject(kBucket, "k") == data);
}

TEST_F(UploadEmulatorTest, WholeObjectCrcMismatchFails) {
  // Restricted to the completion request, so the checksums of the single parts still agree and
  // only the final comparison can fail.
  emu.ScriptZub(ZubFault::WrongCrc().On("POST").WithQuery("uploadId"));
  const std::string data = testing_support::Patterned(2 * kMiB + 7, 3);
  MultiUploadOptions opt = programOptions();
  opt.part_size = 1;
  auto r = client->UploadFile(Context::Background(), "k", file(data), opt);
  ASSERT_FALSE(r.ok());
  const std::uint64_t crc = platform::Crc64(0, data);
  // rfind with position 0 returns 0 only if the message starts with this text. The scripted fault
  // makes the service report the true CRC plus one.
  EXPECT_EQ(r.error().Message().rfind(
                fmt::format("verification failed, want:{}, return:{}, ", crc, crc + 1), 0),
            0u)
      << r.error().Message();
}

TEST_F(UploadEmulatorTest, PartCrcMismatchFailsThePartAfterThreeAttempts) {
  // The count matches the attempts made for one part, so no attempt is left that could succeed.
  emu.ScriptZub(ZubFault::WrongCrc().On("PUT").WithQuery("partNumber").Times(3));
  const std::string data = testing_support::Patterned(2 * kMiB, 4);
  MultiUploadOptions opt = programOptions();
  opt.part_size = 1;
  // With more workers, part 2 could use up one of the faults, and part 1 would then succeed on a
  // later attempt.
  opt.thread_pool_size = 1;  // the three faults meet the same part
  auto r = client->UploadFile(Context::Background(), "k", file(data), opt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(
      r.error().Message().find("part 1 failed to get resp content. error: verification failed"),
      std::string::npos)
      << r.error().Message();
  waitRecorded(4);  // start, the part's three attempts
  // A failed part must stop the upload before completion, so that no object appears under the key.
  EXPECT_TRUE(requests("POST", "uploadId").empty());
  EXPECT_FALSE(emu.HeadObject(kBucket, "k").has_value());
  EXPECT_EQ(emu.Uploads().size(), 1u);  // left unfinished, never aborted
}

TEST_F(UploadEmulatorTest, ResumesAnUnfinishedUpload) {
  // Cut by 1 MiB this gives five parts, the last one of 100 bytes.
  const std::string data = testing_support::Patterned(4 * kMiB + 100, 5);
  const std::string path = file(data);
  // An earlier run sent parts 1 and 2, then stopped.
  auto started = client->InitiateMultipartUpload(Context::Background(), "k");
  ASSERT_TRUE(started.ok());
  const InitiateMultipartUploadResult& ini = *started;
  // The parts are cut just as the later run cuts them, with part 2 starting at offset 1048576.
  // Parts of another size would not fit that run's plan.
  for (int n : {1, 2}) {
    ObjectUploadPartOptions partOpt;
    partOpt.content_length = kMiB;
    auto reader = FileSectionReader::Open(path, (n - 1) * kMiB, kMiB).value();
    ASSERT_TRUE(
        client->UploadPart(Context::Background(), "k", ini.upload_id, n, reader, &partOpt).ok());
  }
  // Waits for the start and both parts before clearing; a record arriving after the clearing would
  // be counted with the resumed run.
  waitRecorded(3);
  emu.ClearZubRequests();

  MultiUploadOptions opt = programOptions();
  opt.part_size = 1;
  // No upload id is passed in this test: with this flag the client looks on the service for an
  // unfinished upload of the key.
  opt.check_point = true;
  auto r = client->UploadFile(Context::Background(), "k", path, opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  waitRecorded(6);                                   // two listings, three parts, completion
  EXPECT_TRUE(requests("POST", "uploads").empty());  // no new upload was started
  auto parts = requests("PUT", "partNumber");
  std::set<std::string> sent;
  for (auto& p : parts) {
    // The missing parts must join the earlier upload, since parts under another id could not be
    // completed together with parts 1 and 2.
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
  // The emulator counts connections cumulatively, so the upload's own share is the difference from
  // this value.
  const std::uint64_t before = emu.ZubConnections();
  auto r = client->UploadFile(Context::Background(), "k", file(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The start, twelve parts and the completion make fourteen requests.
  waitRecorded(14);
  EXPECT_EQ(requests("PUT", "partNumber").size(), 12u);
  // Start, 12 parts and completion over at most one connection per worker.
  const std::uint64_t used = emu.ZubConnections() - before;
  EXPECT_GE(used, 1u);
  EXPECT_LE(used, 4u);
}

}  // namespace
}  // namespace kavrel::zub

namespace kavrel::zub {
namespace {

// The abort request: signed like every multipart request, it drops the
// upload and its parts; a refused or unknown one says so.
TEST_F(UploadEmulatorTest, AbortDropsTheUploadAndIsSigned) {
  // The space and the slash in the key show that it survives encoding and signing; the emulator
  // must record it as "a b/k" again.
  auto started = client->InitiateMultipartUpload(Context::Background(), "a b/k");
  ASSERT_TRUE(started.ok()) << started.error().Message();
  const std::string id = started->upload_id;

  // Has the right id but a different secret, so the signature does not match and the service
  // answers 403. The upload must still be there afterwards.
  auto wrong_key = std::make_shared<AuthorizationTransport>(std::string(emulator::kDemoSecretId),
                                                            "not-the-key", "");
  auto forged = NewClient(ParseURL("http://" + emu.ZubHost(kBucket)).value(), wrong_key);
  auto refused = forged->AbortMultipartUpload(Context::Background(), "a b/k", id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ReplyOf(refused.error())->status_code, 403);
  EXPECT_EQ(emu.Uploads().size(), 1u);

  auto aborted = client->AbortMultipartUpload(Context::Background(), "a b/k", id);
  ASSERT_TRUE(aborted.ok()) << aborted.error().Message();
  EXPECT_EQ(aborted->status_code, 204);
  EXPECT_TRUE(emu.Uploads().empty());
  auto deletes = requests("DELETE", "uploadId");
  // The refused request is on record too and comes first, so the accepted one is at index 1.
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[1].QueryValue("uploadId"), id);
  EXPECT_EQ(deletes[1].key, "a b/k");

  // The upload is already gone, so a second abort is reported as not found rather than as a
  // success.
  auto again = client->AbortMultipartUpload(Context::Background(), "a b/k", id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), platform::ErrorKind::kNotFound);
}

// A failed upload names the multipart upload it leaves open on the
// service, and only that one; a finished one or a single put names none.
TEST_F(UploadEmulatorTest, FailedUploadNamesTheUploadItLeftOpen) {
  // One outcome of an upload. Rows name only what differs from the defaults, which stand for a
  // failure that leaves nothing open.
  struct Case {
    std::string name;
    std::size_t size;
    std::optional<ZubFault> fault;
    bool ok = false;
    bool left_open = false;
  };
  // The 10 bytes go up as a single put, while 2 MiB + 1 makes three parts. A fault on any POST
  // hits the start, so refusing the completion needs the uploadId filter to let the start through.
  const Case cases[] = {
      {.name = "finished", .size = 2 * kMiB + 1, .fault = std::nullopt, .ok = true},
      {.name = "single put refused", .size = 10, .fault = ZubFault::Status(403).On("PUT").Times(3)},
      {.name = "start refused", .size = 2 * kMiB + 1, .fault = ZubFault::Status(403).On("POST")},
      {.name = "part refused",
       .size = 2 * kMiB + 1,
       .fault = ZubFault::Status(403).On("PUT").WithQuery("partNumber", "2").Times(3),
       .left_open = true},
      {.name = "completion refused",
       .size = 2 * kMiB + 1,
       .fault = ZubFault::Status(403).On("POST").WithQuery("uploadId"),
       .left_open = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops whatever the previous row did not use up, since a fault scripted for three requests
    // may have met fewer.
    emu.ClearZubFaults();
    if (c.fault) emu.ScriptZub(*c.fault);
    MultiUploadOptions opt = programOptions();
    opt.part_size = 1;
    std::vector<std::string> started;
    // Collecting the ids in a list lets the test see that the callback ran exactly once, with the
    // id of the upload left open.
    opt.upload_started = [&](const std::string& id) { started.push_back(id); };
    UploadLeftovers left;
    // Starts with a leftover value to prove that UploadFile overwrites it, also when it succeeds
    // or never opens an upload.
    left.open_upload_id = "stale";
    auto r = client->UploadFile(Context::Background(), c.name, file(std::string(c.size, 'x')), opt,
                                &left);
    EXPECT_EQ(r.ok(), c.ok);
    const auto open = emu.Uploads();
    if (c.left_open) {
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(left.open_upload_id, open[0].upload_id);
      EXPECT_EQ(started, std::vector<std::string>{open[0].upload_id});
      // Shows that the reported id can be used for cleaning up, and empties the service for the
      // next row, which counts all open uploads.
      ASSERT_TRUE(
          client->AbortMultipartUpload(Context::Background(), c.name, left.open_upload_id).ok());
    } else {
      EXPECT_TRUE(open.empty());
      EXPECT_EQ(left.open_upload_id, "");
    }
    EXPECT_EQ(left.unused_upload_id, "");
  }
}

// resume_upload_id continues that upload, sending only the parts the
// service lacks; one the service no longer has, or whose parts are not the
// file's, gives way to a new upload (the latter named as unused).
TEST_F(UploadEmulatorTest, ResumeUploadIdContinuesThatUploadOrGivesWay) {
  // Cut by 1 MiB this gives four parts, the last one of 5 bytes.
  const std::string data = testing_support::Patterned(3 * kMiB + 5, 6);
  const std::string path = file(data);
  // Same length but other contents, so the parts have the right numbers and sizes and can be told
  // apart only by their data.
  const std::string other = file(testing_support::Patterned(3 * kMiB + 5, 7));
  // Parts 1 and 2 of `source` sent under a new upload of "k"; its id.
  auto earlier = [&](const std::string& source) {
    auto started = client->InitiateMultipartUpload(Context::Background(), "k");
    // EXPECT is used here because ASSERT returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(started.ok());
    for (int n : {1, 2}) {
      ObjectUploadPartOptions part;
      part.content_length = kMiB;
      auto reader = FileSectionReader::Open(source, (n - 1) * kMiB, kMiB).value();
      EXPECT_TRUE(
          client->UploadPart(Context::Background(), "k", started->upload_id, n, reader, &part)
              .ok());
    }
    return started->upload_id;
  };
  // One state of the earlier upload. sent holds the part numbers the new run must transfer,
  // new_upload tells whether it must start over, and unused whether the old upload remains on the
  // service.
  struct Case {
    std::string name;
    std::string source;  // of the earlier parts; "" for an upload that is gone
    std::set<std::string> sent;
    bool new_upload = false;
    bool unused = false;
  };
  const Case cases[] = {
      {.name = "continued", .source = path, .sent = {"3", "4"}},
      {.name = "gone", .source = "", .sent = {"1", "2", "3", "4"}, .new_upload = true},
      {.name = "other file's parts",
       .source = other,
       .sent = {"1", "2", "3", "4"},
       .new_upload = true,
       .unused = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An id the emulator never issued, kept for the row whose upload is gone.
    std::string id = "0123456789abcdef";
    if (!c.source.empty()) id = earlier(c.source);
    // The earlier upload made three requests, its start and two parts. They must be on record
    // before the clearing, or they would be counted as sent by the run under test.
    waitRecorded(c.source.empty() ? 0 : 3);
    emu.ClearZubRequests();
    MultiUploadOptions opt = programOptions();
    opt.part_size = 1;
    opt.resume_upload_id = id;
    std::string started;
    // Runs for a continued upload as well, and then gets the resumed id; the checks below rely on
    // this to compare each part with the upload in use.
    opt.upload_started = [&](const std::string& s) { started = s; };
    UploadLeftovers left;
    auto r = client->UploadFile(Context::Background(), "k", path, opt, &left);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(requests("POST", "uploads").size(), c.new_upload ? 1u : 0u);
    // The reported id equals the given one only when the upload is continued.
    EXPECT_EQ(started != id, c.new_upload);
    std::set<std::string> sent;
    for (auto& p : requests("PUT", "partNumber")) {
      EXPECT_EQ(p.QueryValue("uploadId"), started);
      sent.insert(*p.QueryValue("partNumber"));
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_TRUE(emu.GetObject(kBucket, "k") == data);
    // Only an upload that still exists but holds foreign parts is named here; one the service no
    // longer has leaves nothing to clean up.
    EXPECT_EQ(left.unused_upload_id, c.unused ? id : "");
    if (c.unused) {
      // UploadFile leaves the unused upload in place, so the test aborts it by its id; otherwise
      // the check below would still find it.
      ASSERT_TRUE(client->AbortMultipartUpload(Context::Background(), "k", id).ok());
    }
    EXPECT_TRUE(emu.Uploads().empty());
  }
}

}  // namespace
}  // namespace kavrel::zub
