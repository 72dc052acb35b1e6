// The walks on listing replies that a well-behaved service never sends (and
// the emulator cannot be made to): canned replies over a recording transport.
#include <gtest/gtest.h>

#include "util/zub_util.h"
#include "zub/auth.h"
#include "zub/recording_transport.h"
#include "zub/url.h"

namespace kavrel::util {
namespace {

using testing::RecordingTransport;

// Joins the writes into one string; these tests look at the text and its order, not at how it was
// split.
class CollectingOutput final : public ListingOutput {
 public:
  platform::Status Write(std::string_view text) override {
    all.append(text);
    return platform::Status::Ok();
  }
  std::string all;
};

class NoSleep final : public platform::Sleeper {
 public:
  platform::Status Sleep(const platform::Context&, std::chrono::nanoseconds) override {
    return platform::Status::Ok();
  }
};

// Builds a listing reply. Strings go in as given, without escaping, so callers pass keys already
// percent-encoded or deliberately malformed. An empty `next` leaves the NextMarker element out.
std::string Page(bool truncated, const std::string& next, const std::vector<std::string>& keys,
                 const std::vector<std::string>& prefixes) {
  std::string xml = "<ListBucketResult><IsTruncated>" + std::string(truncated ? "true" : "false") +
                    "</IsTruncated>";
  if (!next.empty()) xml += "<NextMarker>" + next + "</NextMarker>";
  for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key></Contents>";
  for (const auto& p : prefixes) xml += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
  return xml + "</ListBucketResult>";
}

class ZubUtilReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zub::BaseURL base;
    base.BucketURL = zub::ParseURL("http://bkt-1250000.zub.ap-test.localhost:1").value();
    auto signer = std::make_shared<zub::AuthorizationTransport>("AKID", "key", "");
    // Signed requests go to the recording transport, so nothing connects to the URL above. Replies
    // are handed out in the order Reply queued them.
    signer->Transport = transport_;
    client_ = zub::NewClient(&base, zub::HttpClient{signer});
    hooks_.out = out_;
    hooks_.sleeper = std::make_shared<NoSleep>();
    hooks_.fatal = [this](const platform::Error& e) { fatal_.push_back(e.Message()); };
  }
  void Reply(const std::string& body) {
    transport_->replies.push_back(RecordingTransport::Reply(200, body));
  }

  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  std::unique_ptr<zub::Client> client_;
  std::shared_ptr<CollectingOutput> out_ = std::make_shared<CollectingOutput>();
  std::vector<std::string> fatal_;
  ZubOpHooks hooks_;
};

TEST_F(ZubUtilReplyTest, TruncatedPageWithoutANewMarkerEndsTheListing) {
  Reply(Page(true, "b", {"a", "b"}, {}));
  Reply(Page(true, "", {"c"}, {}));
  ListZubObjectsArgs args;
  args.Recursive = true;
  EXPECT_FALSE(ListZubObjects(*client_, args, hooks_).ok());
  EXPECT_EQ(fatal_, std::vector<std::string>{R"(truncated list page without a new marker after "b")"});
  // The second page is rejected before its entries are printed, so "c" is missing. Carrying on
  // without a new marker would ask for the same page again and again.
  EXPECT_EQ(out_->all, "a\nb\n");
  EXPECT_EQ(transport_->requests.size(), 2u);

  out_->all.clear();
  fatal_.clear();
  Reply(Page(true, "", {"a"}, {}));
  EXPECT_FALSE(ListPnsObjects(*client_, args, hooks_).ok());
  // The scan applies the same rule on its first page, where the marker is still empty.
  EXPECT_EQ(fatal_, std::vector<std::string>{R"(truncated list page without a new marker after "")"});
}

TEST_F(ZubUtilReplyTest, MarkersAndEntriesAreDecodedAndBarePlusIsABlank) {
  Reply(Page(true, "x%2By+z", {"x%2By+z"}, {"p%20q/"}));
  Reply(Page(false, "", {"%zz", "a%2"}, {}));
  ListZubObjectsArgs args;
  ASSERT_TRUE(ListZubObjects(*client_, args, hooks_).ok());
  // "%2B" becomes a plus and a bare plus a blank, so "x%2By+z" prints as "x+y z". Malformed
  // escapes such as "%zz" and a cut-off "a%2" are printed unchanged.
  EXPECT_EQ(out_->all, "p q/\nx+y z\n%zz\na%2\n");
  ASSERT_EQ(transport_->requests.size(), 2u);
  // The marker is decoded to "x+y z" and encoded again for the query. Sending the reply's text
  // without decoding would have escaped its percent sign a second time.
  EXPECT_NE(transport_->requests[1].request.url.find("marker=x%2By+z"), std::string::npos)
      << transport_->requests[1].request.url;
}

TEST_F(ZubUtilReplyTest, ScanDoesNotDescendIntoAPrefixNoLongerThanItsLevel) {
  // A level that reports itself as its own grouped prefix.
  Reply(Page(false, "", {"d/1"}, {"d/", "d/e/"}));
  Reply(Page(false, "", {"d/e/2"}, {}));
  ListZubObjectsArgs args;
  args.Prefix = "d/";
  args.Recursive = true;
  ASSERT_TRUE(ListPnsObjects(*client_, args, hooks_).ok());
  EXPECT_EQ(out_->all, "d/1\nd/\nd/e/\nd/e/2\n");
  // "d/" is printed but not entered, since it is no longer than the level's own prefix and would
  // lead back to the same listing. The two requests are for d/ and d/e/.
  EXPECT_EQ(transport_->requests.size(), 2u);
}

}  // namespace
}  // namespace kavrel::util
