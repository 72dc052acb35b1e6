// Upload and the multipart requests over an in-memory fake of the service:
// what goes on the wire, how replies are judged, and how the worker pool
// reports parts that finish out of order, fail, or were already sent.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/crc64.h"
#include "support/patterned.h"
#include "zub/client.h"
#include "zub/fake_zub_store.h"
#include "zub/internal/object_service.h"

namespace kavrel::zub {
namespace {

using testing::FakeTransport;
using testing::FakeZubStore;
using testing::SeenRequest;

// Keeps progress events in the order they arrive. The vector has no lock, so callbacks must not
// overlap, and the tests read it after UploadFile has returned.
class Recorder final : public ProgressListener {
 public:
  void ProgressChangedCallback(const ProgressEvent& event) override { events.push_back(event); }
  std::vector<ProgressEvent> events;
};

// Gives a test its own temporary directory, fake transport, store and client. The client and the
// tests share the transport, so a test can run an upload and then look up through `fake` what was
// sent and through `store` what was kept.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zub-upload-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Fresh();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The counter gives each call a new file name, so one test can write several files without
  // overwriting any. The unnamed stream is destroyed at the end of its statement, which flushes
  // and closes the file before the path is handed out.
  std::string write(const std::string& data) {
    std::string path = dir_ + "/file" + std::to_string(files_++);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // Options as the program uses them, with 1 MiB parts to keep files small.
  MultiUploadOptions options(std::int64_t partMiB = 1) {
    MultiUploadOptions opt;
    // Both opt_ini and the ACL options inside it are optionals, so each must be emplaced before a
    // field below it can be set.
    opt.opt_ini.emplace();
    opt.opt_ini->acl_header_options.emplace();
    opt.opt_ini->acl_header_options->x_zub_acl = "public-read";
    opt.part_size = partMiB;
    // The test with parts finishing out of order blocks two workers at once, so it needs more than
    // two here; with four, two are left to carry parts 3 to 10.
    opt.thread_pool_size = 4;
    return opt;
  }
  // A new service and client: an empty store behind a fresh transport.
  void Fresh() {
    fake = std::make_shared<FakeTransport>();
    store = std::make_shared<FakeZubStore>();
    // An empty hook leaves the store to answer every request. The transport and the store must
    // both exist by now, because attaching joins the two.
    SetHook({});
    client = NewClient(ParseURL("http://127.0.0.1:9").value(), fake);
  }
  // Lets `hook` answer a request in the store's place.
  void SetHook(FakeZubStore::Hook hook) { FakeZubStore::Attach(store, *fake, std::move(hook)); }
  // Reads the part numbers from the latest completion request, in the order they stand in its
  // body, so a caller can check the sorting too. The "uploadId=" filter passes over the start
  // request, whose query is "?uploads". The result is empty if no completion was sent.
  std::vector<int> completedPartNumbers() {
    auto completes = fake->Matching("POST", "uploadId=");
    std::vector<int> out;
    if (completes.empty()) return out;
    std::regex part("<PartNumber>([0-9]+)</PartNumber>");
    const std::string& body = completes.back().body;
    // The iterator refers to `body` and `part` without copying them, so both must outlive the
    // loop. The default-constructed `e` marks the end.
    for (std::sregex_iterator m(body.begin(), body.end(), part), e; m != e; ++m) {
      out.push_back(std::stoi((*m)[1].str()));
    }
    return out;
  }

  std::shared_ptr<FakeTransport> fake;
  std::shared_ptr<FakeZubStore> store;
  std::unique_ptr<Client> client;
  std::string dir_;
  int files_ = 0;
};

TEST_F(UploadTest, MultipartRequestsOnTheWire) {
  // With 1 MiB parts this size splits into three: two full parts and a last one of 5 bytes.
  const std::string data = testing_support::Patterned(2 * kMiB + 5, 1);
  MultiUploadOptions opt = options();
  auto r = client->UploadFile(Context::Background(), "dir/a b.txt", write(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->object.etag, "\"whole-etag\"");
  // The store files objects under the escaped request path, so the slash and the space of the key
  // are looked up as %2F and %20.
  EXPECT_EQ(store->Object("/dir%2Fa%20b.txt"), data);

  auto starts = fake->Matching("POST", "?uploads");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].request.headers.Value("X-Zub-Acl"), "public-read");

  auto parts = fake->Matching("PUT", "partNumber=");
  ASSERT_EQ(parts.size(), 3u);
  // Workers may send the parts in any order, so what a request should hold is worked out from its
  // own partNumber and not from its place in the list.
  for (const SeenRequest& p : parts) {
    EXPECT_NE(p.request.url.find("/dir%2Fa%20b.txt?partNumber="), std::string::npos)
        << p.request.url;
    EXPECT_EQ(p.Query("uploadId"), "up1");
    // The ACL belongs to the start and completion requests; a part must not repeat it.
    EXPECT_FALSE(p.request.headers.Has("X-Zub-Acl"));
    int n = std::stoi(p.Query("partNumber"));
    std::size_t want = n == 3 ? 5 : kMiB;
    EXPECT_EQ(p.body.size(), want);
    EXPECT_EQ(p.request.headers.Value("Content-Length"), std::to_string(want));
    // Part n starts at (n - 1) MiB: part 3 must be the 5 bytes from offset 2 MiB on.
    EXPECT_EQ(p.body, data.substr((n - 1) * kMiB, want));
  }

  auto completes = fake->Matching("POST", "uploadId=");
  ASSERT_EQ(completes.size(), 1u);
  const SeenRequest& c = completes[0];
  EXPECT_EQ(c.request.headers.Value("X-Zub-Acl"), "public-read");
  EXPECT_EQ(c.request.headers.Value("Content-Type"), "application/xml");
  EXPECT_FALSE(c.request.headers.Value("Content-Md5").empty());
  // Comparing the whole text pins the ascending part order, ETag before PartNumber, and the
  // absence of an XML declaration or whitespace between elements.
  EXPECT_EQ(c.body,
            "<CompleteMultipartUpload>"
            "<Part><ETag>" +
                FakeZubStore::ETagOf(data.substr(0, kMiB)) +
                "</ETag><PartNumber>1</PartNumber></Part>"
                "<Part><ETag>" +
                FakeZubStore::ETagOf(data.substr(kMiB, kMiB)) +
                "</ETag><PartNumber>2</PartNumber></Part>"
                "<Part><ETag>" +
                FakeZubStore::ETagOf(data.substr(2 * kMiB)) +
                "</ETag><PartNumber>3</PartNumber></Part>"
                "</CompleteMultipartUpload>");
}

TEST_F(UploadTest, PartsFinishingOutOfOrderCompleteInAscendingOrder) {
  const std::string data = testing_support::Patterned(10 * kMiB, 2);
  // Part 2 answers after parts 3 to 10, part 1 after all others: results
  // arrive as 3..10, 2, 1 while two workers wait.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`, since the hook runs on several worker threads. It records the order in which
  // part requests leave the hook.
  std::vector<int> finished;
  SetHook([&](const SeenRequest& r) -> std::optional<platform::HttpResponse> {
    if (r.request.method == "PUT" && r.HasQuery("partNumber")) {
      int n = std::stoi(r.Query("partNumber"));
      std::unique_lock lock(mu);
      if (n <= 2) {
        // Part 2 waits for 10 - 2 = 8 entries, which are parts 3 to 10; part 1 waits for 9, so
        // part 2 has to be among them. The time limit keeps a wrong order from hanging the test:
        // the wait ends, and the checks on `finished` below fail instead.
        cv.wait_for(lock, std::chrono::seconds(20),
                    [&] { return finished.size() >= static_cast<std::size_t>(10 - n); });
      }
      finished.push_back(n);
      // Both waiters must be woken, as they wait for different counts. Waking a single one could
      // pick part 1 while just part 2 is able to go on.
      cv.notify_all();
    }
    // Without a reply from the hook the request goes on to the store, which keeps the part and
    // answers it.
    return std::nullopt;
  });
  MultiUploadOptions opt = options();
  auto listener = std::make_shared<Recorder>();
  opt.opt_ini->object_put_header_options.emplace();
  opt.opt_ini->object_put_header_options->listener = listener;
  auto r = client->UploadFile(Context::Background(), "k", write(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();

  auto parts = fake->Matching("PUT", "partNumber=");
  ASSERT_EQ(parts.size(), 10u);
  ASSERT_EQ(finished.size(), 10u);
  EXPECT_EQ(finished[8], 2);
  EXPECT_EQ(finished[9], 1);
  // Although the results came in as 3 to 10, 2, 1, the completion must list the parts sorted by
  // number.
  EXPECT_EQ(completedPartNumbers(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(store->Object("/k"), data);

  // Started, one data event per part with a running total, completed.
  ASSERT_EQ(listener->events.size(), 12u);
  EXPECT_EQ(listener->events.front().event_type, ProgressEventType::kProgressStartedEvent);
  EXPECT_EQ(listener->events.front().total_bytes, 10 * kMiB);
  // Index 0 is the start event, so index 10 is the tenth data event, whose running total must
  // equal the whole file.
  EXPECT_EQ(listener->events[10].consumed_bytes, 10 * kMiB);
  EXPECT_EQ(listener->events.back().event_type, ProgressEventType::kProgressCompletedEvent);
}

TEST_F(UploadTest, PartRetriedUpToThreeAttempts) {
  const std::string data = testing_support::Patterned(3 * kMiB, 3);
  // Atomic because workers can call the hook at the same time. fetch_sub returns the value before
  // the subtraction: attempts one and two see 2 and 1 and are refused, the third sees 0 and
  // reaches the store.
  std::atomic<int> failures{2};
  SetHook([&](const SeenRequest& r) -> std::optional<platform::HttpResponse> {
    // The counter is the last operand on purpose: requests for other parts stop at the earlier
    // conditions and use up no failure.
    if (r.request.method == "PUT" && r.Query("partNumber") == "2" && failures.fetch_sub(1) > 0) {
      return FakeZubStore::Reply(503, "<Error><Code>SlowDown</Code></Error>");
    }
    return std::nullopt;
  });
  MultiUploadOptions opt = options();
  auto r = client->UploadFile(Context::Background(), "k", write(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The "&" keeps the filter from also matching a number such as 20. It relies on another query
  // parameter following partNumber.
  EXPECT_EQ(fake->Matching("PUT", "partNumber=2&").size(), 3u);
  EXPECT_EQ(store->Object("/k"), data);
}

// A refusal with status 403 is retried like any other failed attempt. Once the attempts are used
// up the upload reports the part's error, sends no completion and ends its progress events with a
// failure.
TEST_F(UploadTest, PartFailingThreeTimesFailsTheUploadWithoutCompletion) {
  const std::string data = testing_support::Patterned(4 * kMiB, 4);
  SetHook([&](const SeenRequest& r) -> std::optional<platform::HttpResponse> {
    if (r.request.method == "PUT" && r.Query("partNumber") == "2") {
      return FakeZubStore::Reply(403,
                                 "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
    }
    return std::nullopt;
  });
  MultiUploadOptions opt = options();
  auto listener = std::make_shared<Recorder>();
  opt.opt_ini->object_put_header_options.emplace();
  opt.opt_ini->object_put_header_options->listener = listener;
  auto r = client->UploadFile(Context::Background(), "k", write(data), opt);
  ASSERT_FALSE(r.ok());
  // The failed part's reply appears as text in the error; the error does not count as a service
  // reply itself.
  EXPECT_EQ(ReplyOf(r.error()), nullptr);
  const std::string msg = r.error().Message();
  // rfind with start position 0 can match at the beginning alone, so this tests for a prefix.
  EXPECT_EQ(msg.rfind("UploadID up1, part 2 failed to get resp content. error: PUT ", 0), 0u)
      << msg;
  EXPECT_NE(msg.find("403 AccessDenied(Message: no"), std::string::npos) << msg;
  EXPECT_EQ(fake->Matching("PUT", "partNumber=2&").size(), 3u);
  // Three attempts for part 2 and one for each of parts 1, 3 and 4 make 6.
  EXPECT_EQ(fake->Matching("PUT", "partNumber=").size(), 6u);  // the others still ran
  EXPECT_TRUE(fake->Matching("POST", "uploadId=").empty());
  ASSERT_FALSE(listener->events.empty());
  EXPECT_EQ(listener->events.back().event_type, ProgressEventType::kProgressFailedEvent);
}

TEST_F(UploadTest, PartCrcMismatchCountsAsFailedAttempt) {
  const std::string data = testing_support::Patterned(2 * kMiB, 5);
  SetHook([&](const SeenRequest& r) -> std::optional<platform::HttpResponse> {
    if (r.request.method == "PUT" && r.Query("partNumber") == "1") {
      platform::HttpHeaders h;
      // Status and ETag are what a good reply would carry, which leaves the CRC header as the one
      // thing the attempt can fail on.
      h.Set("ETag", FakeZubStore::ETagOf(r.body));
      h.Set("x-zub-hash-crc64ecma", "12345");
      return FakeZubStore::Reply(200, "", h);
    }
    return std::nullopt;
  });
  MultiUploadOptions opt = options();
  auto r = client->UploadFile(Context::Background(), "k", write(data), opt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(
      r.error().Message().find("part 1 failed to get resp content. error: verification failed"),
      std::string::npos)
      << r.error().Message();
  EXPECT_EQ(fake->Matching("PUT", "partNumber=1&").size(), 3u);
  // Without a valid reply for part 1 the upload must not be completed, even though the store
  // answers part 2 normally.
  EXPECT_TRUE(fake->Matching("POST", "uploadId=").empty());
}

// How the upload judges the replies of its start (POST ?uploads) and its
// completion (POST ?uploadId) requests.
TEST_F(UploadTest, StartAndCompletionReplies) {
  enum class Request { kStart, kCompletion };
  const std::string error_doc = "<Error><Code>InternalError</Code></Error>";
  // One scripted reply and what the upload should make of it. Designated initializers must follow
  // the member order, and members left out keep the defaults given here. A case with `ok` set
  // needs no error text, as the loop moves on before comparing it.
  struct Case {
    std::string name;
    Request answers;
    int status = 200;
    std::string body;
    std::string crc_header = "";  // "x-zub-hash-crc64ecma" of the reply; empty: none
    bool ok = false;
    std::string error = "";  // a part of the error's text
    // Whether ReplyOf should find the service's reply in the error. A bad completion is expected
    // to carry it, a refused start is not.
    bool reply_with_error = false;
    std::size_t requests = 4;  // start, two parts, completion
  };
  const Case cases[] = {
      {.name = "completion with another whole-object CRC",
       .answers = Request::kCompletion,
       .body = "<CompleteMultipartUploadResult><Location>l</Location><Bucket>b-1</Bucket>"
               "<Key>k</Key><ETag>\"e\"</ETag></CompleteMultipartUploadResult>",
       .crc_header = "99",
       .error = "return:99, x-zub-hash-crc64ecma: 99, err:<nil>, header:map[",
       .reply_with_error = true},
      {.name = "completion without a CRC header",
       .answers = Request::kCompletion,
       .body = "<CompleteMultipartUploadResult><ETag>\"e\"</ETag></CompleteMultipartUploadResult>",
       .error = "x-zub-hash-crc64ecma: , err:strconv.ParseUint: parsing \"\": invalid syntax",
       .reply_with_error = true},
      {.name = "completion of status 200 carrying an error document",
       .answers = Request::kCompletion,
       .body = error_doc,
       .error = "response 200 OK, but body contains an error, " + ByteListText(error_doc),
       .reply_with_error = true},
      // An unescaped "&" in the key makes the document malformed; the id is
      // still read from it.
      {.name = "start reply that is not well-formed XML",
       .answers = Request::kStart,
       .body = "<InitiateMultipartUploadResult><Bucket>b-1</Bucket><Key>a&b</Key>"
               "<UploadId>up1</UploadId></InitiateMultipartUploadResult>",
       .ok = true},
      // The upload fails with the start's text, but not as a reply of its own.
      {.name = "start refused",
       .answers = Request::kStart,
       .status = 403,
       .body = "<Error><Code>AccessDenied</Code></Error>",
       .error = "403 AccessDenied",
       .requests = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own transport and store, because the request count below covers
    // everything the transport has seen.
    Fresh();
    const std::string query = c.answers == Request::kStart ? "uploads" : "uploadId";
    // The hook holds `c` and `query` by reference, which is enough because UploadFile is called
    // while both are in scope.
    SetHook([&](const SeenRequest& r) -> std::optional<platform::HttpResponse> {
      // The method must be checked as well as the query: part requests carry uploadId too, and
      // those have to go through to the store.
      if (r.request.method != "POST" || !r.HasQuery(query)) return std::nullopt;
      platform::HttpHeaders h;
      // An empty value leaves the header out altogether, so that the reply has none.
      if (!c.crc_header.empty()) h.Set("x-zub-hash-crc64ecma", c.crc_header);
      return FakeZubStore::Reply(c.status, c.body, h);
    });
    // Parts sent under the id a start reply made up are kept.
    store->AddPart("up1", 99, "");
    // Two parts of 1 MiB, which with the start and the completion make the four requests a case
    // expects by default.
    const std::string data = testing_support::Patterned(2 * kMiB, 6);
    auto r = client->UploadFile(Context::Background(), "k", write(data), options());
    EXPECT_EQ(fake->Requests().size(), c.requests);
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      // Both parts sent under "up1" show that the id was taken from the malformed start reply.
      EXPECT_EQ(fake->Matching("PUT", "uploadId=up1").size(), 2u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_EQ(ReplyOf(r.error()) != nullptr, c.reply_with_error);
    if (c.status == 403) {
      EXPECT_EQ(r.error().kind(), platform::ErrorKind::kPermissionDenied);
    }
    // This case also checks the wanted value, the CRC-64 of the whole file computed from 0, which
    // has to open the error text.
    if (c.crc_header == "99") {
      EXPECT_EQ(r.error().Message().rfind(
                    fmt::format("verification failed, want:{}, ", platform::Crc64(0, data)), 0),
                0u);
    }
  }
}

// The characters "<", "E" and ">" have the ASCII codes 60, 69 and 62; the numbers stand in
// brackets, separated by single spaces.
TEST(ByteListText, BytesAsDecimalNumbers) { EXPECT_EQ(ByteListText("<E>"), "[60 69 62]"); }

TEST_F(UploadTest, SmallFilesGoUpInOneRequest) {
  // The last size is the limit case: a file exactly as long as one part still takes the single
  // request.
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{kMiB}}) {
    SCOPED_TRACE(size);
    const std::string data = testing_support::Patterned(size, 10);
    MultiUploadOptions opt = options();
    std::string key = "small" + std::to_string(size);
    auto r = client->UploadFile(Context::Background(), key, write(data), opt);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->object.location, "http://127.0.0.1:9/" + key);
    EXPECT_EQ(r->object.etag, FakeZubStore::ETagOf(data));
    EXPECT_EQ(store->Object("/" + key), data);
    // The sizes must be tried in ascending order. "/small10" is also the beginning of
    // "/small1048576", so if the 1 MiB file went first, this lookup for size 10 would find two
    // requests.
    auto puts = fake->Matching("PUT", "/" + key);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].request.headers.Value("X-Zub-Acl"), "public-read");
  }
  // The fixture is not renewed between sizes, so this one check covers all three uploads: no start
  // and no completion was sent.
  EXPECT_TRUE(fake->Matching("POST", "").empty());
}

// The reply is a bare 200 without headers. For an empty file a missing CRC header is accepted,
// while the completion of a multipart upload without one is an error in StartAndCompletionReplies.
TEST_F(UploadTest, EmptyFilePassesWithoutCrcHeader) {
  SetHook([&](const SeenRequest& r) -> std::optional<platform::HttpResponse> {
    if (r.request.method == "PUT") return FakeZubStore::Reply(200);
    return std::nullopt;
  });
  auto r = client->UploadFile(Context::Background(), "e", write(""), MultiUploadOptions{});
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

TEST_F(UploadTest, ResumesAnUnfinishedUploadSendingOnlyMissingParts) {
  const std::string data = testing_support::Patterned(4 * kMiB + 3, 11);
  // An earlier upload of the same key left parts 1 and 2 behind; part 3 of
  // it is stale and is sent again.
  MultiUploadOptions opt = options();
  // Starts an upload by hand and leaves it open. The parts are then placed straight into the
  // store, so they do not show up among the PUT requests counted below.
  auto started = client->InitiateMultipartUpload(Context::Background(), "k");
  ASSERT_TRUE(started.ok());
  const InitiateMultipartUploadResult& ini = *started;
  store->AddPart(ini.upload_id, 1, data.substr(0, kMiB));
  store->AddPart(ini.upload_id, 2, data.substr(kMiB, kMiB));
  // Turns resumption on; the upload then looks for an unfinished upload of the same key before it
  // starts a new one.
  opt.check_point = true;
  auto r = client->UploadFile(Context::Background(), "k", write(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto parts = fake->Matching("PUT", "partNumber=");
  // 4 MiB + 3 bytes make five parts. Parts 1 and 2 match what the store holds, so parts 3, 4 and
  // the 3-byte part 5 are sent.
  ASSERT_EQ(parts.size(), 3u);
  for (auto& p : parts) {
    EXPECT_EQ(p.Query("uploadId"), ini.upload_id);
    EXPECT_GE(std::stoi(p.Query("partNumber")), 3);
  }
  EXPECT_EQ(fake->Matching("POST", "?uploads").size(), 1u);  // only the earlier start
  EXPECT_EQ(completedPartNumbers(), (std::vector<int>{1, 2, 3, 4, 5}));
  // Part 1 was not sent in this run, yet the completion must still name its ETag.
  EXPECT_NE(fake->Matching("POST", "uploadId=")
                .back()
                .body.find(FakeZubStore::ETagOf(data.substr(0, kMiB))),
            std::string::npos);
  EXPECT_EQ(store->Object("/k"), data);
}

// First calls the check of uploaded parts directly, then runs a whole upload against the same
// store. Part 1 there matches the file and part 2 does not, and one mismatch is enough to give up
// the old upload entirely.
TEST_F(UploadTest, ResumptionWithAMismatchedPartStartsANewUpload) {
  const std::string data = testing_support::Patterned(3 * kMiB, 12);
  auto started = client->InitiateMultipartUpload(Context::Background(), "k");
  ASSERT_TRUE(started.ok());
  const InitiateMultipartUploadResult& ini = *started;
  store->AddPart(ini.upload_id, 1, data.substr(0, kMiB));
  store->AddPart(ini.upload_id, 2, "something else");
  std::vector<Chunk> chunks = SplitSizeIntoChunks(3 * kMiB, kMiB)->chunks;
  // Built on the client's own pipeline, so its requests reach the same fake transport and store.
  const internal::ObjectService service(internal::PipelineOf(*client));
  auto file = LocalFile::Open(write(data));
  ASSERT_TRUE(file.ok());
  platform::Status checked =
      service.CheckUploadedParts(Context::Background(), "k", ini.upload_id, **file, chunks, 3);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().Message(), "CheckSum Failed in Part[2]");
  for (const Chunk& c : chunks) EXPECT_FALSE(c.done);  // part 1 was reset too

  MultiUploadOptions opt = options();
  opt.check_point = true;
  auto r = client->UploadFile(Context::Background(), "k", write(data), opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // One start is the test's own, the other comes from UploadFile, which gave up the mismatched
  // upload.
  EXPECT_EQ(fake->Matching("POST", "?uploads").size(), 2u);
  // All three parts go out again, including part 1, whose stored copy was right.
  EXPECT_EQ(fake->Matching("PUT", "partNumber=").size(), 3u);
  EXPECT_EQ(store->Object("/k"), data);
}

TEST_F(UploadTest, CancelledContextEndsTheUploadAndJoinsEveryThread) {
  const std::string data = testing_support::Patterned(20 * kMiB, 13);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> seen{0};
  // `cancel` comes from a structured binding, which a lambda could not capture by name before
  // C++20, so the init-capture stores a copy.
  SetHook([&, cancel = cancel](const SeenRequest& r) -> std::optional<platform::HttpResponse> {
    // fetch_add returns the count before the addition, so the third part request, which sees 2,
    // cancels the context. This happens on the thread that is sending the part, while others may
    // be busy.
    if (r.request.method == "PUT" && seen.fetch_add(1) == 2) cancel();
    return std::nullopt;
  });
  MultiUploadOptions opt = options();
  auto r = client->UploadFile(ctx, "k", write(data), opt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("failed to get resp content"), std::string::npos);
  EXPECT_TRUE(fake->Matching("POST", "uploadId=").empty());
  // The exact number depends on how far the other workers had come, so the check asks just that
  // not all 20 parts were sent.
  EXPECT_LT(fake->Matching("PUT", "partNumber=").size(), 20u);
}

TEST_F(UploadTest, MissingFileAndBadPartSize) {
  auto missing =
      client->UploadFile(Context::Background(), "k", dir_ + "/nope", MultiUploadOptions{});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
  MultiUploadOptions opt;
  opt.part_size = 1;
  // The 2-byte file fits into one 1 MiB part, so this upload succeeds with a single PUT and
  // without multipart requests.
  auto many =
      client->UploadFile(Context::Background(), "k", write(testing_support::Patterned(2, 1)), opt);
  EXPECT_TRUE(many.ok());
  EXPECT_TRUE(fake->Matching("POST", "").empty());
}

TEST(DeliverInitOptions, RepeatsOnlyStorageHeaders) {
  // There are two layers here: the call succeeds, and the optional it returns is empty because
  // there were no options to repeat.
  EXPECT_FALSE(DeliverInitOptions(nullptr).value().has_value());
  InitiateMultipartUploadOptions opt;
  opt.acl_header_options.emplace();
  opt.acl_header_options->x_zub_acl = "public-read";
  opt.object_put_header_options.emplace();
  // The content type and the cache control are set so that their absence from the result can be
  // checked.
  opt.object_put_header_options->content_type = "text/plain";
  opt.object_put_header_options->cache_control = "no-cache";
  opt.object_put_header_options->x_zub_storage_class = "STANDARD";
  opt.object_put_header_options->x_zub_meta_xxx.emplace();
  opt.object_put_header_options->x_zub_meta_xxx->Add("x-zub-meta-a", "1");
  opt.object_put_header_options->x_zub_meta_xxx->Add("x-zub-meta-a", "2");
  auto set = DeliverInitOptions(&opt).value();
  ASSERT_TRUE(set.has_value());
  // The fields are expected in alphabetical order, with names in canonical capitals and both
  // values of the repeated metadata header kept in the order they were added.
  std::vector<std::pair<std::string, std::string>> want = {{"X-Zub-Acl", "public-read"},
                                                           {"X-Zub-Meta-A", "1"},
                                                           {"X-Zub-Meta-A", "2"},
                                                           {"X-Zub-Storage-Class", "STANDARD"}};
  EXPECT_EQ(set->fields(), want);
}

TEST(PatternReaders, InitiateResult) {
  InitiateMultipartUploadResult r;
  // The reader searches for patterns and does not parse XML: <x> is not closed and the key holds a
  // raw "<&", yet all three fields are found.
  ASSERT_TRUE(UnmarshalInitMultiUploadResult(
                  "<x><Bucket>my-bucket-125</Bucket><Key>a<&b</Key><UploadId>abc123</UploadId>", r)
                  .ok());
  EXPECT_EQ(r.bucket, "my-bucket-125");
  EXPECT_EQ(r.key, "a<&b");
  EXPECT_EQ(r.upload_id, "abc123");
  // A bucket name that does not fit the pattern fails the whole read, and the error repeats the
  // complete body.
  const std::string bad = "<Bucket>NoDigits</Bucket><Key>k</Key><UploadId>abc</UploadId>";
  platform::Status s = UnmarshalInitMultiUploadResult(bad, r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "Unmarshal failed, " + bad);
}

TEST(PatternReaders, CompleteResult) {
  // The bare "&" in the key comes through as it is, while the &quot; references around the ETag
  // turn into quotes.
  const std::string good =
      "<Location>http://x/k</Location><Bucket>b-1</Bucket><Key>k&</Key>"
      "<ETag>&quot;abc&quot;</ETag>";
  CompleteMultipartUploadResult r;
  ASSERT_TRUE(UnmarshalCompleteMultiUploadResult(good, r).ok());
  EXPECT_EQ(r.location, "http://x/k");
  EXPECT_EQ(r.key, "k&");
  EXPECT_EQ(r.etag, "\"abc\"");
  // Each body gets one field further than the one before and fails there, so the table also fixes
  // the order of the checks: Location, Bucket, Key, Etag. The last body has plain quotes around
  // its ETag where the good one has &quot;.
  struct Case {
    std::string body;
    std::string field;
  } cases[] = {
      {"<Bucket>b-1</Bucket>", "Location"},
      {"<Location>l</Location><Bucket>B</Bucket>", "Bucket"},
      {"<Location>l</Location><Bucket>b-1</Bucket>", "Key"},
      {"<Location>l</Location><Bucket>b-1</Bucket><Key>k</Key><ETag>\"x\"</ETag>", "Etag"},
  };
  for (const auto& c : cases) {
    CompleteMultipartUploadResult out;
    platform::Status s = UnmarshalCompleteMultiUploadResult(c.body, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "Unmarshal " + c.field + " failed, " + c.body);
  }
}

TEST(ListRecords, PartsAndUploadsDecode) {
  // This document spells the element "Encoding-type", the list of uploads below spells it
  // "Encoding-Type"; each decoder has to accept its own spelling. Part 1 has no Size, which must
  // not make decoding fail.
  ObjectListPartsResult parts;
  ASSERT_TRUE(XmlUnmarshal("<ListPartsResult><Bucket>b-1</Bucket><Encoding-type>url</Encoding-type>"
                           "<UploadId>u</UploadId><Initiator><ID>i</ID></Initiator>"
                           "<NextPartNumberMarker>2</NextPartNumberMarker>"
                           "<IsTruncated>true</IsTruncated>"
                           "<Part><PartNumber>2</PartNumber><ETag>\"b\"</ETag><Size>5</Size></Part>"
                           "<Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag></Part>"
                           "</ListPartsResult>",
                           parts)
                  .ok());
  EXPECT_EQ(parts.encoding_type, "url");
  EXPECT_TRUE(parts.is_truncated);
  ASSERT_TRUE(parts.initiator.has_value());
  EXPECT_EQ(parts.initiator->id, "i");
  ASSERT_EQ(parts.parts.size(), 2u);
  // The document lists part 2 first. After sorting by part number, index 0 holds part 1 and index
  // 1 the part with size 5.
  SortObjectList(parts.parts);
  EXPECT_EQ(parts.parts[0].etag, "\"a\"");
  EXPECT_EQ(parts.parts[1].size, 5);

  ObjectListUploadsResult uploads;
  ASSERT_TRUE(XmlUnmarshal("<ListMultipartUploadsResult><Encoding-Type>url</Encoding-Type>"
                           "<Upload><Key>a%2Fb</Key><UploadId>u1</UploadId></Upload>"
                           "<Upload><Key>c</Key><UploadId>u2</UploadId></Upload>"
                           "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
                           "</ListMultipartUploadsResult>",
                           uploads)
                  .ok());
  EXPECT_EQ(uploads.encoding_type, "url");
  ASSERT_EQ(uploads.uploads.size(), 2u);
  // Decoding the XML leaves the percent-encoding of the key alone, even though the encoding type
  // says "url".
  EXPECT_EQ(uploads.uploads[0].key, "a%2Fb");
  EXPECT_EQ(uploads.common_prefixes, std::vector<std::string>{"p/"});

  ObjectListUploadsOptions q;
  q.prefix = "a b";
  q.encoding_type = "url";
  q.max_uploads = 5;
  QueryEncoder enc;
  ASSERT_TRUE(q.EncodeQuery(enc).ok());
  // Options that were not set are left out, the names come in alphabetical order, and a space
  // becomes "+", unlike the %20 used in object paths.
  EXPECT_EQ(enc.Encode(), "encoding-type=url&max-uploads=5&prefix=a+b");
}

// The hook answers every listing with the same three uploads. Two have the wanted key, and the
// later one wins; the third merely begins with that key and must not count.
TEST_F(UploadTest, ResumableUploadIdIsTheLastMatchingUpload) {
  SetHook([](const SeenRequest& r) -> std::optional<platform::HttpResponse> {
    if (r.request.method == "GET" && r.HasQuery("uploads")) {
      return FakeZubStore::Reply(200,
                                 "<ListMultipartUploadsResult>"
                                 "<Upload><Key>a%2Fb</Key><UploadId>first</UploadId></Upload>"
                                 "<Upload><Key>a%2Fb</Key><UploadId>second</UploadId></Upload>"
                                 "<Upload><Key>a%2Fbc</Key><UploadId>other</UploadId></Upload>"
                                 "</ListMultipartUploadsResult>");
    }
    return std::nullopt;
  });
  const internal::ObjectService service(internal::PipelineOf(*client));
  auto id = service.GetResumableUploadId(Context::Background(), "a/b");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "second");
  // Taken before the second lookup at the end, which sends a listing of its own and would raise
  // the count to two.
  auto list = fake->Matching("GET", "uploads");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Query("prefix"), "a%2Fb");
  EXPECT_EQ(list[0].Query("encoding-type"), "url");
  // Finding no upload for the key is a success with an empty id, not an error.
  EXPECT_EQ(*service.GetResumableUploadId(Context::Background(), "zzz"), "");
}

}  // namespace
}  // namespace kavrel::zub
