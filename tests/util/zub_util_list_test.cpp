// The listing walks, the existence checks and the upload of package util over
// real HTTP against the storage emulator, with pauses recorded instead of
// waited and the fatal end of a walk recorded instead of taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "emulator/emulator.h"
#include "util/zub_util.h"
#include "zub/auth.h"
#include "zub/upload_parts.h"
#include "zub/url.h"
#include "support/patterned.h"
#include "support/recording_sleeper.h"

namespace kavrel::util {
namespace {

using emulator::Fault;
using emulator::ZubFault;

constexpr const char* kBucket = "bkt-1250000";

// Keeps the text of each Write call as its own element, so a test can tell a page written in one
// go from entries written one by one.
class RecordingOutput final : public ListingOutput {
 public:
  platform::Status Write(std::string_view text) override {
    writes.emplace_back(text);
    return platform::Status::Ok();
  }
  std::string All() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  // Counts newlines per write; as entries end in a newline, this is the number of entries in each
  // write.
  std::vector<std::size_t> LinesPerWrite() const {
    std::vector<std::size_t> n;
    for (const auto& w : writes) n.push_back(std::count(w.begin(), w.end(), '\n'));
    return n;
  }
  std::vector<std::string> writes;
};

using testing_support::RecordingSleeper;

// Gives each test a fresh emulator with one bucket and a client signed for it. hooks_ shares out_
// and sleeper_ with the fixture, and its fatal hook appends to fatal_, so a test runs a walk and
// then reads those three to see what was printed, how often it paused and how it ended.
class ZubUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
    client_ = Client(kBucket);
    hooks_.out = out_;
    hooks_.sleeper = sleeper_;
    hooks_.fatal = [this](const platform::Error& e) { fatal_.push_back(e.Message()); };
  }

  // Signs with the emulator's first key pair. The bucket need not exist, which the existence test
  // uses to ask about one that was not created.
  std::unique_ptr<zub::Client> Client(const std::string& bucket) {
    zub::BaseURL base;
    base.BucketURL = zub::ParseURL("http://" + emu_.ZubHost(bucket)).value();
    const auto key = emu_.keys().front();
    auto signer = std::make_shared<zub::AuthorizationTransport>(key.secret_id, key.secret_key, "");
    return zub::NewClient(&base, zub::HttpClient{signer});
  }
  // Adds empty objects named by prefix and index. The zero padding makes listing order equal
  // numeric order up to 10000 objects: 2500 with prefix "k" gives k0000 to k2499.
  void Numbered(std::size_t count, const std::string& prefix, const std::string& bucket = kBucket) {
    ASSERT_TRUE(emu_.AddObjects(bucket, count,
                                [&](std::size_t i) {
                                  char n[16];
                                  std::snprintf(n, sizeof n, "%04zu", i);
                                  return emulator::ZubObjectSpec{prefix + n, ""};
                                })
                    .ok());
  }
  void Put(const std::vector<std::string>& keys) {
    for (const auto& k : keys) ASSERT_TRUE(emu_.PutObject(kBucket, k, "x").ok()) << k;
  }
  // The emulator records a request before it replies, so once the client is
  // done every request it had answered is on record; `at_least` waits (within
  // a bound) for requests the client gave up on, recorded when the emulator
  // notices.
  std::vector<emulator::ZubRecordedRequest> Settled(std::size_t at_least = 0) const {
    EXPECT_TRUE(emu_.WaitForZubRequests(at_least, std::chrono::seconds(5)));
    return emu_.ZubRequests();
  }
  // Settles first, so that the clearing starts from a complete record and later counts cover one
  // case alone.
  void ClearRequests() {
    Settled();
    emu_.ClearZubRequests();
  }
  std::vector<emulator::ZubRecordedRequest> Requests(const std::string& method) const {
    std::vector<emulator::ZubRecordedRequest> out;
    for (auto& r : Settled()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  // A limit of 0 means no limit. Prefix, Include and Exclude are left for the test to set.
  ListZubObjectsArgs Args(std::int64_t limit = 0, bool recursive = false) const {
    ListZubObjectsArgs a;
    a.Bucket = kBucket;
    a.Region = std::string(emulator::kZubDefaultRegion);
    a.Limit = limit;
    a.Recursive = recursive;
    return a;
  }

  emulator::Emulator emu_;
  std::unique_ptr<zub::Client> client_;
  std::shared_ptr<RecordingOutput> out_ = std::make_shared<RecordingOutput>();
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  std::vector<std::string> fatal_;
  ZubOpHooks hooks_;
};

TEST_F(ZubUtilTest, FlatListingWritesOncePerPage) {
  Numbered(2500, "k");
  ASSERT_TRUE(ListZubObjects(*client_, Args(), hooks_).ok());
  // Pages hold up to 1000 entries, so 2500 keys take three requests and three writes.
  EXPECT_EQ(out_->LinesPerWrite(), (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(out_->writes[0].substr(0, 12), "k0000\nk0001\n");
  EXPECT_EQ(Requests("GET").size(), 3u);
  EXPECT_TRUE(sleeper_->waits.empty());
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(ZubUtilTest, LimitStopsInsideAPageWithoutAskingForTheNext) {
  Numbered(2500, "k");
  ASSERT_TRUE(ListZubObjects(*client_, Args(1000), hooks_).ok());
  EXPECT_EQ(out_->LinesPerWrite(), (std::vector<std::size_t>{1000}));
  // The limit equals the page size here: the walk must notice it is reached at the end of the
  // first page, although that page says more follow.
  EXPECT_EQ(Requests("GET").size(), 1u);
}

TEST_F(ZubUtilTest, LimitCountsPrefixesBeforeObjectsAndOnlyPrintedEntries) {
  Put({"p1/x", "p2/x", "o1", "o2", "o3", "o4", "o5"});
  // Grouped prefixes are printed before objects, so limit 3 gives p1/, p2/ and o1. With include
  // "o[2-4]" and limit 2, the prefixes and o1 do not match and are not counted, which leaves o2
  // and o3.
  struct {
    std::int64_t limit;
    const char* include;
    const char* out;
  } cases[] = {
      {3, "", "p1/\np2/\no1\n"},
      {-1, "", "p1/\n"},  // signed comparison: stops after the first entry
      {2, "o[2-4]", "o2\no3\n"},
      {0, "o[2-4]", "o2\no3\no4\n"},
      {9, "", "p1/\np2/\no1\no2\no3\no4\no5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    out_->writes.clear();
    auto args = Args(c.limit);
    args.Include = c.include;
    ASSERT_TRUE(ListZubObjects(*client_, args, hooks_).ok());
    EXPECT_EQ(out_->All(), c.out);
    // The seven entries fit on one page, so a case makes at most one write.
    EXPECT_LE(out_->writes.size(), 1u);
  }
}

TEST_F(ZubUtilTest, EmptyResultWritesNothing) {
  auto args = Args();
  args.Prefix = "none/";
  ASSERT_TRUE(ListZubObjects(*client_, args, hooks_).ok());
  EXPECT_TRUE(out_->writes.empty());
  EXPECT_EQ(Requests("GET").at(0).QueryValue("prefix"), "none/");
}

TEST_F(ZubUtilTest, BadExpressionSendsNothing) {
  auto args = Args();
  args.Include = "(";
  auto st = ListZubObjects(*client_, args, hooks_);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix; the text after it comes from the expression parser
  // and is left unchecked.
  EXPECT_EQ(st.error().Message().rfind("invalid --include expression \"(\": ", 0), 0u);
  args.Include = "";
  args.Exclude = "[z-a]";
  EXPECT_FALSE(ListPnsObjects(*client_, args, hooks_).ok());
  // Both calls fail while compiling their expressions, before a request goes out.
  EXPECT_TRUE(Settled().empty());
}

TEST_F(ZubUtilTest, PageFailingThreeTriesEndsTheWalkAfterEarlierPages) {
  Numbered(1500, "k");
  // Each try is three attempts of the client; only later pages carry a marker.
  emu_.ScriptZub(ZubFault::Status(503).On("GET").WithQuery("marker").Times(9));
  auto st = ListZubObjects(*client_, Args(), hooks_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Retry limit exceeded");
  EXPECT_EQ(fatal_, std::vector<std::string>{"Retry limit exceeded"});
  EXPECT_EQ(out_->LinesPerWrite(), (std::vector<std::size_t>{1000}));
  // One request for the first page, then three tries of three attempts for the second: 1 + 9 = 10.
  EXPECT_EQ(Requests("GET").size(), 10u);
  // The hook's sleeper is used between tries, not between the client's own attempts, so nine
  // failures give three pauses. The third comes after the last try.
  EXPECT_EQ(sleeper_->waits, std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(1)));
}

TEST_F(ZubUtilTest, PageThatRecoversOnTheSecondTry) {
  Numbered(10, "k");
  // Three failures use up the client's attempts within the first try, so the walk pauses once and
  // the second try succeeds.
  emu_.ScriptZub(ZubFault::Status(500).On("GET").Times(3));
  ASSERT_TRUE(ListZubObjects(*client_, Args(), hooks_).ok());
  EXPECT_EQ(out_->LinesPerWrite(), (std::vector<std::size_t>{10}));
  EXPECT_EQ(sleeper_->waits.size(), 1u);
}

TEST_F(ZubUtilTest, EachTryHasItsOwnDeadline) {
  Numbered(3, "k");
  hooks_.tryTimeout = std::chrono::milliseconds(300);
  // The first try's attempts share its deadline: one delayed request, then
  // two attempts that fail at once; the second try gets through.
  emu_.ScriptZub(ZubFault(Fault::Delay(std::chrono::seconds(2))).On("GET"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ListZubObjects(*client_, Args(), hooks_).ok());
  // Finishing in under the two seconds of the delay shows that the 300 ms deadline cut the first
  // try short and that the second one did not inherit the expired deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(out_->All(), "k0000\nk0001\nk0002\n");
  EXPECT_EQ(sleeper_->waits.size(), 1u);
}

TEST_F(ZubUtilTest, RecursiveListingSendsNoDelimiter) {
  Put({"a/b/c", "a/d", "e"});
  ASSERT_TRUE(ListZubObjects(*client_, Args(0, true), hooks_).ok());
  // Without a delimiter the service groups nothing, so full keys come back and no "a/" entry is
  // printed.
  EXPECT_EQ(out_->All(), "a/b/c\na/d\ne\n");
  EXPECT_EQ(Requests("GET").at(0).QueryValue("delimiter"), std::nullopt);
}

TEST_F(ZubUtilTest, ScanWritesEachEntryAndFinishesSubtreesBeforeTheNextPage) {
  // The top level's first page holds a/ and b0000..b0998; b0999 is on its
  // second page, which is asked for only after a/ is done.
  Put({"a/x", "a/y/z"});
  Numbered(1000, "b");
  ASSERT_TRUE(ListPnsObjects(*client_, Args(0, true), hooks_).ok());
  // 1000 numbered objects plus a/, a/x, a/y/ and a/y/z make 1004 entries, and the scan writes them
  // one at a time. Within a page it prints objects before prefixes, the reverse of the flat
  // listing, so the 999 objects of the first page fill indexes 0 to 998.
  ASSERT_EQ(out_->writes.size(), 1004u);
  EXPECT_EQ(out_->writes[998], "b0998\n");
  EXPECT_EQ(std::vector<std::string>(out_->writes.begin() + 999, out_->writes.end()),
            (std::vector<std::string>{"a/\n", "a/x\n", "a/y/\n", "a/y/z\n", "b0999\n"}));
  std::vector<std::pair<std::string, std::string>> asked;
  for (const auto& r : Requests("GET")) {
    EXPECT_EQ(r.QueryValue("delimiter"), "/");
    asked.emplace_back(r.QueryValue("prefix").value_or(""), r.QueryValue("marker").value_or(""));
  }
  // The request order shows the depth-first walk: the top level, then a/, then a/y/, and only then
  // the top level's second page, after marker b0998.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"", ""}, {"a/", ""}, {"a/y/", ""}, {"", "b0998"}}));
}

TEST_F(ZubUtilTest, ScanLimitEndsEveryLevel) {
  Put({"a/1.txt", "a/b/2.txt", "c.txt"});
  // The request counts show where the scan stops. With limit 2 the entry a/ reaches the limit, so
  // its level is not asked for; with limit 3 the scan enters a/ and stops at a/1.txt, after two
  // requests. A prefix the include expression rejects is neither printed nor counted but is still
  // entered: with limit 2, the last case passes through a/ and a/b/ to find a/b/2.txt as its
  // second entry.
  struct {
    std::int64_t limit;
    bool recursive;
    const char* include;
    const char* out;
    std::size_t requests;
  } cases[] = {
      {0, true, "", "c.txt\na/\na/1.txt\na/b/\na/b/2.txt\n", 3},
      {0, false, "", "c.txt\na/\n", 1},
      {3, true, "", "c.txt\na/\na/1.txt\n", 2},
      {2, true, "", "c.txt\na/\n", 1},
      {-5, true, "", "c.txt\n", 1},
      {0, true, R"(\.txt$)", "c.txt\na/1.txt\na/b/2.txt\n", 3},
      {2, true, R"(2\.txt$|^c)", "c.txt\na/b/2.txt\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + c.include);
    out_->writes.clear();
    // Dropping the requests of the case before makes the count below belong to this case.
    ClearRequests();
    auto args = Args(c.limit, c.recursive);
    args.Include = c.include;
    ASSERT_TRUE(ListPnsObjects(*client_, args, hooks_).ok());
    EXPECT_EQ(out_->All(), c.out);
    EXPECT_EQ(Requests("GET").size(), c.requests);
  }
}

TEST_F(ZubUtilTest, ScanDecodesKeysAndDescendsIntoDecodedPrefixes) {
  Put({"d ir/a+b", "x%y/1", "é/2"});
  ASSERT_TRUE(ListPnsObjects(*client_, Args(0, true), hooks_).ok());
  // Entries below each prefix appear only if the prefix was decoded before it was used for the
  // next level; an encoded "d%20ir/" would match no key there.
  EXPECT_EQ(out_->All(), "d ir/\nd ir/a+b\nx%y/\nx%y/1\né/\né/2\n");
}

TEST_F(ZubUtilTest, ScanPageFailureGoesThroughTheFatalHook) {
  Put({"a/1", "b"});
  // 100 is well above the nine requests that three tries can send, so no attempt gets through.
  emu_.ScriptZub(ZubFault::Status(500).On("GET").Times(100));
  auto args = Args(0, true);
  args.Prefix = "a/";
  EXPECT_FALSE(ListPnsObjects(*client_, args, hooks_).ok());
  EXPECT_EQ(fatal_, std::vector<std::string>{"Retry limit exceeded"});
  EXPECT_TRUE(out_->writes.empty());
}

TEST_F(ZubUtilTest, BucketExistence) {
  EXPECT_EQ(JudgeBucketExist(*client_, hooks_).value(), true);
  // A missing bucket is an answer, not a failure: the call succeeds with false.
  EXPECT_EQ(JudgeBucketExist(*Client("nobkt-1250000"), hooks_).value(), false);
  emu_.ScriptZub(ZubFault::Status(403).On("HEAD"));
  // A 403 does not tell whether the bucket exists, so it comes back as an error instead of false.
  auto denied = JudgeBucketExist(*client_, hooks_);
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().Message().find(": 403 "), std::string::npos) << denied.error().Message();
}

TEST_F(ZubUtilTest, ObjectExistenceReadsOnly404AsAbsence) {
  Put({"dir/a b"});
  EXPECT_EQ(JudgeObjectExist(*client_, "dir/a b", hooks_).value(), true);
  EXPECT_EQ(JudgeObjectExist(*client_, "dir/none", hooks_).value(), false);
  // One request for each key and no pause: a 404 is accepted at once and not tried again.
  EXPECT_EQ(Requests("HEAD").size(), 2u);
  EXPECT_TRUE(sleeper_->waits.empty());

  ClearRequests();
  emu_.ScriptZub(ZubFault::Status(403).On("HEAD").Times(3));
  auto denied = JudgeObjectExist(*client_, "dir/none", hooks_);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Message(), "head zub key failed, zubKey: dir/none");
  // A refused HEAD is not repeated inside the client, so three tries send three requests. A pause
  // follows each, the last included.
  EXPECT_EQ(Requests("HEAD").size(), 3u);
  EXPECT_EQ(sleeper_->waits.size(), 3u);
}

// Adds a scratch directory for local files to the emulator fixture. The process id and test name
// in its path keep tests running in parallel processes apart.
class ZubUploadTest : public ZubUtilTest {
 protected:
  void SetUp() override {
    ZubUtilTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("zub_util_upload_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned.
  std::string File(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ZubUploadTest, UploadStoresTheFileWithItsAcl) {
  const std::string path = File("list.txt", "a\nb\n");
  ASSERT_TRUE(UploadLocalToZub(*client_, path, ".qrm_file_lists/k", "public-read", hooks_).ok());
  EXPECT_EQ(emu_.GetObject(kBucket, ".qrm_file_lists/k"), "a\nb\n");
  EXPECT_EQ(emu_.HeadObject(kBucket, ".qrm_file_lists/k")->acl, "public-read");
  EXPECT_TRUE(sleeper_->waits.empty());
}

TEST_F(ZubUploadTest, FailedTryIsLoggedAndTriedAgain) {
  const std::string path = File("l.txt", "x");
  // The single put tries three times itself before the try fails.
  emu_.ScriptZub(ZubFault::Status(403).On("PUT").Times(3));
  ASSERT_TRUE(UploadLocalToZub(*client_, path, "k", "private", hooks_).ok());
  EXPECT_EQ(sleeper_->waits.size(), 1u);
  EXPECT_EQ(emu_.HeadObject(kBucket, "k")->acl, "private");
}

// A file opened for staging is read from that descriptor alone: its size,
// its checksum, every part and every attempt, whatever happens to the path.
TEST_F(ZubUploadTest, OpenedFileIsReadFromItsDescriptorAlone) {
  struct Case {
    std::string key;
    std::string content;
    std::int64_t part_mib;  // 0: one part
    ZubFault fault;         // a failed attempt makes the upload read again
  };
  // The first case uploads in a single put and its third attempt succeeds. The second is two parts
  // of 1 MiB and a last one of 7 bytes, with one failed PUT, so data already read has to be read
  // again from the right offset.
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
    // The open descriptor still refers to the removed file. An upload that went back to the path
    // would store "replaced" and fail the content check.
    File(c.key, "replaced");
    hooks_.uploadPartSize = c.part_mib;
    emu_.ScriptZub(c.fault);
    ASSERT_TRUE(UploadLocalToZub(*client_, *file, c.key, "public-read", hooks_).ok()) << c.key;
    EXPECT_EQ(emu_.GetObject(kBucket, c.key), c.content) << c.key;
    EXPECT_TRUE(sleeper_->waits.empty()) << c.key;  // all within the first try
  }
}

TEST_F(ZubUploadTest, MissingFileFailsThreeTries) {
  auto st = UploadLocalToZub(*client_, (dir_ / "absent").string(), "k", "public-read", hooks_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Upload object failed");
  // The file is looked for again on each of the three tries, with a pause after each; nothing is
  // sent, since there is no content to send.
  EXPECT_EQ(sleeper_->waits.size(), 3u);
  EXPECT_TRUE(Settled().empty());
}

}  // namespace
}  // namespace kavrel::util
