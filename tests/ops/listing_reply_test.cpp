// The walks on listing replies that a well-behaved service never sends (and
// the emulator cannot be made to): canned replies over a fake transport.
#include <gtest/gtest.h>

#include <algorithm>

#include "ops/existence.h"
#include "ops/listing.h"
#include "ops/staging.h"
#include "ops/tree_scan.h"
#include "support/fake_transport.h"
#include "zub/auth.h"
#include "zub/url.h"

namespace kavrel::ops {
namespace {

using testing::FakeTransport;

// Joins the writes into one string, so these tests see the text and its order but not where one
// write ended and the next began.
class CollectingOutput final : public ListingOutput {
 public:
  platform::Status Write(std::string_view text) override {
    all.append(text);
    return platform::Status::Ok();
  }
  std::string all;
};

// Returns at once, so a page that fails its tries costs the test no real waiting.
class NoSleep final : public platform::Sleeper {
 public:
  platform::Status Sleep(const platform::Context&, std::chrono::nanoseconds) override {
    return platform::Status::Ok();
  }
};

// Builds a listing reply. Names go into the XML exactly as given, neither escaped nor
// percent-encoded, so a test passes the encoded form it wants on the wire and must keep "<" and
// "&" out of it.
std::string Page(bool truncated, const std::string& next, const std::vector<std::string>& keys,
                 const std::vector<std::string>& prefixes) {
  std::string xml = "<ListBucketResult><IsTruncated>" + std::string(truncated ? "true" : "false") +
                    "</IsTruncated>";
  // An empty marker leaves the element out altogether, which is how the tests make a truncated
  // page that does not say where to go on.
  if (!next.empty()) xml += "<NextMarker>" + next + "</NextMarker>";
  for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key></Contents>";
  for (const auto& p : prefixes)
    xml += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
  return xml + "</ListBucketResult>";
}

class ListingReplyTest : public ::testing::Test {
 protected:
  // The fake transport sits below the signing one, so requests pass through the real client and
  // are built and signed as usual. Only the exchange with the server is replaced.
  void SetUp() override {
    auto bucket_url = zub::ParseURL("http://bkt-1250000.zub.ap-test.localhost:1").value();
    auto signer = std::make_shared<zub::AuthorizationTransport>("AKID", "key", "");
    signer->transport = transport_;
    client_ = zub::NewClient(std::move(bucket_url), signer);
    env_.out = out_;
    env_.sleeper = std::make_shared<NoSleep>();
  }
  // Replies are used up in the order they were queued, one for each request sent. A test therefore
  // queues them in the order in which the walk will ask.
  void Reply(const std::string& body) { transport_->AddReply(FakeTransport::Reply(200, body)); }

  // Shared with the signer, so that a test can still queue replies and read the recorded requests
  // after the client has been built.
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::unique_ptr<zub::Client> client_;
  std::shared_ptr<CollectingOutput> out_ = std::make_shared<CollectingOutput>();
  // The walk's status; the page it ended on, if it did, joins failed_pages_.
  platform::Status Recorded(platform::Status status) {
    if (!status.ok()) {
      // Only an error that stands for a failed page is recorded. Others, such as a bad expression,
      // give null here and reach the test through the status alone.
      if (const platform::Error* page = FailedPageError(status.error())) {
        failed_pages_.push_back(page->Message());
      }
    }
    return status;
  }

  // Grows over all the walks of one test, so a test that runs several clears it in between.
  std::vector<std::string> failed_pages_;
  Environment env_;
};

TEST_F(ListingReplyTest, TruncatedPageWithoutANewMarkerEndsTheListing) {
  Reply(Page(true, "b", {"a", "b"}, {}));
  // The page claims that more follows but names no marker. Its key "c" must not be printed, as the
  // page is checked before its entries are written, and the error names "b", the marker this page
  // was asked with.
  Reply(Page(true, "", {"c"}, {}));
  ListRequest args;
  args.recursive = true;
  EXPECT_FALSE(Recorded(ListObjects(*client_, args, env_)).ok());
  EXPECT_EQ(failed_pages_,
            std::vector<std::string>{R"(truncated list page without a new marker after "b")"});
  EXPECT_EQ(out_->all, "a\nb\n");
  EXPECT_EQ(transport_->RequestCount(), 2u);

  out_->all.clear();
  failed_pages_.clear();
  // The same fault on the very first page of a scan. No marker has been sent yet, so the error
  // quotes an empty one.
  Reply(Page(true, "", {"a"}, {}));
  EXPECT_FALSE(Recorded(ScanTree(*client_, args, env_)).ok());
  EXPECT_EQ(failed_pages_,
            std::vector<std::string>{R"(truncated list page without a new marker after "")"});
}

TEST_F(ListingReplyTest, MarkersAndEntriesAreDecodedAndBarePlusIsABlank) {
  // "x%2By+z" decodes to "x+y z": %2B gives the plus, the bare plus gives the blank. The prefix is
  // printed first because the flat listing writes a page's groups before its objects.
  Reply(Page(true, "x%2By+z", {"x%2By+z"}, {"p%20q/"}));
  // Broken escapes are no error: "%zz" and "a%2" are kept as they came.
  Reply(Page(false, "", {"%zz", "a%2"}, {}));
  ListRequest args;
  ASSERT_TRUE(Recorded(ListObjects(*client_, args, env_)).ok());
  EXPECT_EQ(out_->all, "p q/\nx+y z\n%zz\na%2\n");
  ASSERT_EQ(transport_->RequestCount(), 2u);
  // The decoded marker is encoded anew for the next request. A plus sent bare would be read as a
  // blank and move the listing to another place.
  EXPECT_NE(transport_->Request(1).request.url.find("marker=x%2By+z"), std::string::npos)
      << transport_->Request(1).request.url;
}

// Descending into "d/" from "d/" would ask for the same level again without end. Its line is still
// printed, but only "d/e/" is listed, which makes two requests.
TEST_F(ListingReplyTest, ScanDoesNotDescendIntoAPrefixNoLongerThanItsLevel) {
  // A level that reports itself as its own grouped prefix.
  Reply(Page(false, "", {"d/1"}, {"d/", "d/e/"}));
  Reply(Page(false, "", {"d/e/2"}, {}));
  ListRequest args;
  args.prefix = "d/";
  args.recursive = true;
  ASSERT_TRUE(Recorded(ScanTree(*client_, args, env_)).ok());
  EXPECT_EQ(out_->all, "d/1\nd/\nd/e/\nd/e/2\n");
  EXPECT_EQ(transport_->RequestCount(), 2u);
}

TEST_F(ListingReplyTest, MarkerThatDoesNotMoveForwardEndsBothWalks) {
  // Backwards, and back and forth (b, a, b, ...): each would go round forever.
  struct Case {
    const char* name;
    std::vector<std::string> markers;
    const char* fatal;
  } cases[] = {
      {.name = "backwards",
       .markers = {"b", "a"},
       .fatal = R"(truncated list page goes back from marker "b" to "a")"},
      {.name = "bytes compared unsigned",
       .markers = {"a%C3%A9", "az"},
       .fatal = R"(truncated list page goes back from marker "aé" to "az")"},
  };
  for (const auto& c : cases) {
    for (bool pns : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pns ? " scan" : " flat"));
      out_->all.clear();
      failed_pages_.clear();
      // The count checked below must cover this walk alone, as both walks and all cases share one
      // transport.
      transport_->ClearRequests();
      Reply(Page(true, c.markers[0], {"first"}, {}));
      Reply(Page(true, c.markers[1], {"second"}, {}));
      Reply(Page(false, "", {"never"}, {}));
      ListRequest args;
      const auto st = pns ? Recorded(ScanTree(*client_, args, env_))
                          : Recorded(ListObjects(*client_, args, env_));
      EXPECT_FALSE(st.ok());
      ASSERT_EQ(failed_pages_.size(), 1u);
      EXPECT_EQ(failed_pages_[0], c.fatal);
      EXPECT_EQ(transport_->RequestCount(), 2u);
      // The page with the bad marker is refused as a whole, so "second" is missing from the output
      // too.
      EXPECT_EQ(out_->all, "first\n");
      // The third reply was never asked for. Left in the queue, it would answer the first request
      // of the next walk.
      transport_->SetReplies({});
    }
  }
}

TEST_F(ListingReplyTest, ScanOfAnEndlesslyDeepTreeEndsAtTheKeyLimit) {
  // Every level answers with one grouped prefix a byte longer than itself,
  // as deep as the server is asked.
  transport_->SetHandler([this](const testing::SeenRequest&, const platform::CallOptions&) {
    // The request being answered is already counted: the first, for level "", sees 1 and gets "a",
    // and the 1025th, for the level of 1024 bytes, gets a prefix of 1025.
    const std::size_t depth = transport_->RequestCount();
    return FakeTransport::Answer(
        FakeTransport::Reply(200, Page(false, "", {}, {std::string(depth, 'a')})));
  });
  ListRequest args;
  args.recursive = true;
  EXPECT_FALSE(Recorded(ScanTree(*client_, args, env_)).ok());
  ASSERT_EQ(failed_pages_.size(), 1u);
  EXPECT_EQ(failed_pages_[0], "grouped prefix of 1025 bytes below \"" + std::string(1024, 'a') +
                                  "\" is longer than a key can be (1024 bytes)");
  // The levels "" to 1024 bytes were each asked once; nothing deeper.
  EXPECT_EQ(transport_->RequestCount(), 1025u);
  // One line for each prefix of 1 to 1024 bytes. The page that held the longer one printed
  // nothing.
  EXPECT_EQ(std::count(out_->all.begin(), out_->all.end(), '\n'), 1024);
}

TEST_F(ListingReplyTest, ScanOfWideLevelsAllTheWayDownEndsAtItsMemoryBound) {
  // Every level "a/a/.../" answers its first folder "a/" and 999 long ones
  // after it, which wait while the scan goes down.
  auto level = [](std::size_t depth) {
    std::string p;
    for (std::size_t i = 0; i < depth; ++i) p += "a/";
    return p;
  };
  transport_->SetHandler([&](const testing::SeenRequest&, const platform::CallOptions&) {
    // The request in hand is counted already, so one is taken off to get the depth of the level it
    // asks for.
    const std::string here = level(transport_->RequestCount() - 1);
    std::vector<std::string> prefixes{here + "a/"};
    for (int i = 0; i < 999; ++i) {
      // Four digits, 800 letters and a slash make 805 bytes a name, or 804,195 for the 999 of a
      // level, before the level's own prefix is added. 64 MiB divided by that is about 83, and the
      // growing prefix brings it down a little.
      prefixes.push_back(here + std::to_string(1000 + i) + std::string(800, 'x') + "/");
    }
    return FakeTransport::Answer(FakeTransport::Reply(200, Page(false, "", {}, prefixes)));
  });
  ListRequest args;
  args.recursive = true;
  EXPECT_FALSE(Recorded(ScanTree(*client_, args, env_)).ok());
  const std::size_t levels = transport_->RequestCount();
  // About 800 KB wait on each level: 64 MiB hold some 80 of them.
  EXPECT_GT(levels, 70u);
  EXPECT_LT(levels, 90u);
  EXPECT_EQ(failed_pages_,
            std::vector<std::string>{"grouped prefixes still to visit exceed 64 MiB at \"" +
                                     level(levels - 1) + "\""});
  // A folder's line is written when the scan reaches it, not when its page arrives. The long names
  // were all still waiting, so none of them may show.
  EXPECT_EQ(out_->all.find('x'), std::string::npos);
}

// "y/z/" is longer than "x/", so a check of length alone would let the scan wander off into
// another part of the bucket.
TEST_F(ListingReplyTest, ScanDescendsOnlyBelowItsLevel) {
  // The second level names a longer prefix that is not below it.
  Reply(Page(false, "", {"top"}, {"x/"}));
  Reply(Page(false, "", {"x/1"}, {"y/z/"}));
  Reply(Page(false, "", {"never"}, {}));
  ListRequest args;
  args.recursive = true;
  EXPECT_FALSE(Recorded(ScanTree(*client_, args, env_)).ok());
  EXPECT_EQ(failed_pages_, std::vector<std::string>{
                               R"(grouped prefix "y/z/" is not below the listed prefix "x/")"});
  // The failed page prints nothing, like one that could not be fetched.
  EXPECT_EQ(out_->all, "top\nx/\n");
  EXPECT_EQ(transport_->RequestCount(), 2u);

  // Without descending, the same page is only printed.
  out_->all.clear();
  failed_pages_.clear();
  // Drops the unused "never" reply, which would otherwise answer the request below.
  transport_->SetReplies({});
  Reply(Page(false, "", {"x/1"}, {"y/z/"}));
  args.prefix = "x/";
  args.recursive = false;
  ASSERT_TRUE(Recorded(ScanTree(*client_, args, env_)).ok());
  EXPECT_EQ(out_->all, "x/1\ny/z/\n");
}

// The handler notes the size cap of each call in order, so the listing's larger cap comes first
// and the existence check's 1 MiB second.
TEST_F(ListingReplyTest, ListingRequestsTakeLargerRepliesThanOthers) {
  std::vector<std::uint64_t> caps;
  transport_->SetHandler([&caps](const testing::SeenRequest&, const platform::CallOptions& o) {
    caps.push_back(o.max_reply_bytes);
    return FakeTransport::Answer(FakeTransport::Reply(200, Page(false, "", {}, {})));
  });
  ASSERT_TRUE(Recorded(ListObjects(*client_, ListRequest{}, env_)).ok());
  ASSERT_TRUE(ObjectExists(*client_, "k", env_).ok());
  // Every other reply is small: 1 MiB at most.
  EXPECT_EQ(caps, (std::vector<std::uint64_t>{zub::kMaxListReplyBytes, std::uint64_t{1} << 20}));
}

TEST_F(ListingReplyTest, PageThatFailsItsTriesNamesTheLastCause) {
  // Nine refusals use up three tries of three attempts. They are numbered so that the text can be
  // shown to carry the last one, "no 8", and not an earlier cause.
  for (int i = 0; i < 9; ++i)
    transport_->AddReply(FakeTransport::Refused("no " + std::to_string(i)));
  const platform::Status st = Recorded(ListObjects(*client_, ListRequest{}, env_));
  ASSERT_FALSE(st.ok());
  ASSERT_EQ(failed_pages_, std::vector<std::string>{"Retry limit exceeded"});
  const std::string text = ListFailureText(st.error());
  EXPECT_EQ(text.rfind("Retry limit exceeded; last try: ", 0), 0u) << text;
  EXPECT_NE(text.find("no 8"), std::string::npos) << text;
  // An error without a recorded cause comes back as its bare message.
  EXPECT_EQ(ListFailureText(platform::Error("plain")), "plain");
}

}  // namespace
}  // namespace kavrel::ops
