// The object storage listener over real HTTP, through libcurl (the program's
// HTTP layer): bucket hosts under *.localhost, kept-alive connections,
// "Expect: 100-continue", chunked bodies. Requests are signed by the
// emulator's own signer, whose known answers are pinned in zub_signature_test.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <pugixml.hpp>

#include "emulator/emulator.h"
#include "emulator/zub_signature.h"
#include "emulator/zub_store.h"
#include "platform/crc64.h"

namespace kavrel::emulator {
namespace {

using namespace std::chrono_literals;

// Main bucket of the tests. ZubTest creates it plain, while kPnsBucket is created with the extra
// flag that makes a HEAD report the "PNS" architecture.
constexpr const char* kBucket = "data-1250000000";
constexpr const char* kPnsBucket = "tree-1250000000";

// Outcome of one exchange. code is libcurl's transport verdict and status the HTTP answer, and the
// two are independent: a 403 arrives with CURLE_OK, while a cut reply can carry a status and still
// fail in code.
struct Result {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  // Returns "" both for an absent header and for an empty one; use HasHeader where the difference
  // matters.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  // Text of the first element `name` of an XML body.
  std::string Xml(const std::string& path) const {
    // The path is an XPath expression such as "/Error/Code". The parse result is not checked: when
    // nothing matches, as with an empty body, the result is "", so a comparison with an expected
    // text fails instead of crashing.
    pugi::xml_document doc;
    doc.load_buffer(body.data(), body.size());
    return doc.select_node(path.c_str()) ? doc.select_node(path.c_str()).node().child_value() : "";
  }
};

// libcurl write callback. It can run many times for one body, so it appends. Returning anything
// but size * n would make libcurl abort the transfer with a write error.
std::size_t Append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the block. Names are stored in lower case, so "ETag: x" is found as "etag".
std::size_t HeaderLine(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::multimap<std::string, std::string>*>(out);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a 100 Continue came first
  // Only the first colon separates name from value, so a value that contains colons stays whole.
  // The blank line has no colon and is skipped.
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace(name, value);
  }
  return size * n;
}

// Read cursor over a request body owned by the Request. data is null when there is no body, and in
// that case Send does not install ReadBody.
struct Upload {
  const std::string* data;
  std::size_t pos = 0;
};

// libcurl read callback. It hands out at most one buffer per call and moves pos forward; with a
// 65536-byte buffer, a 300000-byte body takes four full reads and one of 37856. The next call
// returns 0, which libcurl takes as the end of the upload, and a chunked body has no other end
// mark.
std::size_t ReadBody(char* buf, std::size_t size, std::size_t n, void* in) {
  auto* u = static_cast<Upload*>(in);
  const std::size_t take = std::min(size * n, u->data->size() - u->pos);
  std::memcpy(buf, u->data->data() + u->pos, take);
  u->pos += take;
  return take;
}

// One libcurl handle (so connections are reused) that signs like the client.
class Client {
 public:
  // The emulator is held by reference and must outlive the client. The default key is the demo
  // pair with an empty token, for which Send adds no token header.
  explicit Client(const Emulator& emu, Key key = {std::string(kDemoSecretId), std::string(kDemoSecretKey), ""})
      : emu_(emu), key_(std::move(key)), curl_(curl_easy_init()) {}
  // Closes the connections the handle kept alive as well, so a new Client starts on a new
  // connection.
  ~Client() { curl_easy_cleanup(curl_); }

  // Description of one request for Send. The defaults give a signed GET of the bucket root, so a
  // test sets only what differs.
  struct Request {
    std::string method = "GET";
    std::string bucket = kBucket;
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;  // signed when in the signed set
    // An empty string is not the same as no value: the first goes through the upload path with a
    // length of 0, the second sends no body at all.
    std::optional<std::string> body;
    bool chunked = false;  // send the body without a length
    bool sign = true;
    // Negative values sign in the past; -7200 makes the signature two hours old.
    std::int64_t sign_offset = 0;  // seconds added to the signing time
  };

  // Signs the request, then gives libcurl the same method, target and headers. What is signed and
  // what is sent must stay equal, or the emulator answers SignatureDoesNotMatch. Failures are
  // returned in Result and not asserted here, because the fault tests expect them.
  Result Send(const Request& r) {
    const std::string host = emu_.ZubHost(r.bucket);
    ZubSignInput in;
    in.method = r.method;
    in.target = r.target;
    in.headers = r.headers;
    // Host goes only into the signing input. libcurl makes its own Host header from the URL below,
    // which is built from the same host string, so both sides agree.
    in.headers.emplace_back("Host", host);
    in.secret_id = key_.secret_id;
    in.secret_key = key_.secret_key;
    in.start = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               r.sign_offset;
    curl_slist* list = nullptr;
    // curl_slist_append copies its text, so passing temporaries is fine. It returns the head of
    // the list, which has to be kept.
    for (const auto& [n, v] : r.headers) list = curl_slist_append(list, (n + ": " + v).c_str());
    if (r.sign) {
      list = curl_slist_append(list, ("Authorization: " + ZubAuthorizationValue(in).value()).c_str());
    }
    // The token and Transfer-Encoding headers are added after the signing input was filled, so
    // they are not among the headers given to the signer.
    if (!key_.token.empty()) list = curl_slist_append(list, ("x-zub-security-token: " + key_.token).c_str());
    if (r.chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");

    Result out;
    // Clears the options of the previous request but keeps live connections. Without it a HEAD
    // would leave its no-body flag set for the next GET; with a new handle instead, connection
    // reuse could not be tested.
    curl_easy_reset(curl_);
    const std::string url = "http://" + host + r.target;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // An empty proxy string overrides proxy variables of the environment such as http_proxy, which
    // could otherwise divert requests meant for the local listener.
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    // libcurl keeps only the pointer to this list, so it must stay allocated until the transfer is
    // over; it is freed after curl_easy_perform.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    // Limits the whole transfer to 20 seconds, so a listener that never answers shows up as a
    // failed code and not as a hanging test.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, HeaderLine);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &out.headers);
    // Points into r.body and lives on this stack frame; both last until curl_easy_perform returns,
    // which is as long as ReadBody uses them.
    Upload upload{r.body ? &*r.body : nullptr};
    // HEAD needs NOBODY and not just a custom method word: with the word alone, libcurl would wait
    // for the body that Content-Length announces.
    if (r.method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (r.body) {
      // UPLOAD selects the streaming body path, which by itself sends PUT. The custom request
      // below replaces only the method word, and that is how a POST body travels the same way.
      curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(curl_, CURLOPT_READDATA, &upload);
      // A known size becomes the Content-Length header. Leaving it out for chunked requests lets
      // the Transfer-Encoding header take effect.
      if (!r.chunked) {
        curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      }
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method != "GET") {
      // Reached by methods without a body, such as DELETE, and also by a PUT or POST whose body
      // was left unset.
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    out.code = curl_easy_perform(curl_);
    // Stays 0 when the connection ended before a response line arrived.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(list);
    return out;
  }

  // The target must already be percent-encoded, as it is signed and put into the URL as given.
  Result Get(const std::string& target, const std::string& bucket = kBucket) {
    Request r;
    r.target = target;
    r.bucket = bucket;
    return Send(r);
  }
  Result Head(const std::string& target, const std::string& bucket = kBucket) {
    Request r;
    r.method = "HEAD";
    r.target = target;
    r.bucket = bucket;
    return Send(r);
  }
  // Writes to kBucket only. For another bucket, fill in a Request and call Send.
  Result Put(const std::string& target, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = "PUT";
    r.target = target;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return Send(r);
  }
  // The body is set even when it is "", so a POST such as "?uploads" still goes out with a length
  // of 0.
  Result Post(const std::string& target, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = "POST";
    r.target = target;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return Send(r);
  }

 private:
  const Emulator& emu_;
  Key key_;
  CURL* curl_;
};

// CRC-64 as decimal text, the form in which the x-zub-hash-crc64ecma header carries it.
std::string Crc(std::string_view data) { return std::to_string(platform::Crc64(0, data)); }

// Each test gets its own emulator, so the request records, connection counts and pending faults it
// checks start from nothing.
class ZubTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body, so no test runs against an emulator
  // that did not start.
  void SetUp() override {
    ASSERT_TRUE(emu_.Start());
    ASSERT_TRUE(emu_.CreateBucket(kBucket));
    ASSERT_TRUE(emu_.CreateBucket(kPnsBucket, true));
  }

  // Every key of a listing, paging by NextMarker (decoded).
  std::vector<std::string> ListAll(const std::string& query, std::vector<std::string>* prefixes,
                                   int* pages, const std::string& bucket = kBucket) {
    // Keys are returned, while common prefixes are appended to the caller's vector, which is not
    // cleared first. The page count restarts at 0.
    std::vector<std::string> keys;
    std::string marker;
    *pages = 0;
    while (true) {
      std::string target = "/?" + query;
      // The marker is a decoded key that may hold "/", spaces or non-ASCII bytes, so it has to be
      // encoded again for the query.
      if (!marker.empty()) target += "&marker=" + ZubStrictEncode(marker);
      auto r = client_.Get(target, bucket);
      EXPECT_EQ(r.status, 200) << r.body;
      // Stops at the first failed reply, which is not counted as a page, and after 100 pages, so
      // that a listing whose marker makes no progress cannot loop forever.
      if (r.status != 200 || ++*pages > 100) break;
      pugi::xml_document doc;
      doc.load_buffer(r.body.data(), r.body.size());
      const auto root = doc.child("ListBucketResult");
      const bool url = std::string(root.child_value("EncodingType")) == "url";
      // Names are decoded only if the reply itself says they are encoded. Text that cannot be
      // decoded becomes "?", which then fails the caller's comparison instead of throwing.
      auto decode = [&](const char* s) { return url ? ZubPercentDecode(s, true).value_or("?") : std::string(s); };
      for (auto c : root.children("Contents")) keys.push_back(decode(c.child_value("Key")));
      for (auto c : root.children("CommonPrefixes")) prefixes->push_back(decode(c.child_value("Prefix")));
      if (std::string(root.child_value("IsTruncated")) != "true") break;
      marker = decode(root.child_value("NextMarker"));
      // A truncated page without a marker would start the listing again from the first key; the
      // page limit above ends that loop.
      EXPECT_FALSE(marker.empty());
    }
    return keys;
  }

  // Declared before client_, which keeps a reference to it. Members are destroyed in reverse
  // order, so the client goes first.
  Emulator emu_;
  Client client_{emu_};
};

TEST_F(ZubTest, BucketHeadReportsArchitectureAndAbsence) {
  auto plain = client_.Head("/");
  EXPECT_EQ(plain.code, CURLE_OK);
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.HasHeader("x-zub-bucket-arch"));
  EXPECT_FALSE(plain.Header("x-zub-request-id").empty());

  auto pns = client_.Head("/", kPnsBucket);
  EXPECT_EQ(pns.status, 200);
  EXPECT_EQ(pns.Header("x-zub-bucket-arch"), "PNS");

  // A HEAD reply has no body to carry an error code, so the status is all that can be compared;
  // the GET below reads the code as well.
  EXPECT_EQ(client_.Head("/", "missing-1").status, 404);
  auto listing = client_.Get("/", "missing-1");
  EXPECT_EQ(listing.status, 404);
  EXPECT_EQ(listing.Xml("/Error/Code"), "NoSuchBucket");
}

TEST_F(ZubTest, RefusesBadSignaturesWithXmlErrors) {
  // The id is known and only the secret is wrong, which gives SignatureDoesNotMatch. The request
  // without any signature further down gets AccessDenied instead.
  Client wrong(emu_, Key{std::string(kDemoSecretId), "not-the-key", ""});
  auto r = wrong.Get("/");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Xml("/Error/Code"), "SignatureDoesNotMatch");
  // The request id in the error body must be the one in the header, so that either of them leads
  // to the same request.
  EXPECT_EQ(r.Xml("/Error/RequestId"), r.Header("x-zub-request-id"));

  Client::Request unsigned_put;
  unsigned_put.method = "PUT";
  unsigned_put.target = "/k";
  unsigned_put.body = "data";
  unsigned_put.sign = false;
  EXPECT_EQ(client_.Send(unsigned_put).status, 403);
  // The refused PUT must not have stored its body.
  EXPECT_FALSE(emu_.HeadObject(kBucket, "k"));

  Client::Request stale;
  // Two hours in the past, with the right key, so only the age of the signature can be the reason
  // for the refusal.
  stale.sign_offset = -2 * 3600;
  auto old = client_.Send(stale);
  EXPECT_EQ(old.status, 403);
  EXPECT_EQ(old.Xml("/Error/Code"), "RequestTimeTooSkewed");

  // A refused HEAD has no body, only the status.
  auto head = wrong.Head("/");
  EXPECT_EQ(head.code, CURLE_OK);
  EXPECT_EQ(head.status, 403);

  const auto records = emu_.ZubRequests();
  // Refused requests are recorded too, in order: the GET with the wrong key, the unsigned PUT, the
  // stale GET and the refused HEAD.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].error_code, "SignatureDoesNotMatch");
  EXPECT_EQ(records[0].bucket, kBucket);
  EXPECT_EQ(records[1].error_code, "AccessDenied");
}

TEST_F(ZubTest, SessionTokensAreChecked) {
  emu_.AddKey(Key{"AKIDTEMP", "tempsecret", "tok-1"});
  Client good(emu_, Key{"AKIDTEMP", "tempsecret", "tok-1"});
  EXPECT_EQ(good.Head("/").status, 200);
  // Same id and secret as the good client, so only the token differs and the refusal must come
  // from the token check.
  Client bad(emu_, Key{"AKIDTEMP", "tempsecret", "tok-2"});
  auto r = bad.Get("/");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Xml("/Error/Code"), "InvalidSecurityToken");
}

TEST_F(ZubTest, PutAndHeadObjectCarryEtagAndCrc) {
  const std::string data = "hello, object storage";
  // The escapes in the target decode to the key "dir/a b().txt", the name under which the object
  // is looked up below. An encoded "/" is part of the key like any other character.
  auto put = client_.Put("/dir%2Fa%20b%28%29.txt", data,
                         {{"x-zub-acl", "public-read"}, {"Content-Type", "text/plain"}});
  ASSERT_EQ(put.status, 200) << put.body;
  // The ETag of an object written by a single PUT is the MD5 of its data in hex, sent in quotes.
  EXPECT_EQ(put.Header("etag"), "\"" + internal::ZubMd5Hex(data) + "\"");
  EXPECT_EQ(put.Header("x-zub-hash-crc64ecma"), Crc(data));

  auto info = emu_.HeadObject(kBucket, "dir/a b().txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, data.size());
  EXPECT_EQ(info->acl, "public-read");
  // HeadObject gives the ETag without the quotes that the header has; MD5 in hex makes its length
  // 32.
  EXPECT_EQ(put.Header("etag"), "\"" + info->etag + "\"");
  EXPECT_EQ(info->etag.size(), 32u);

  auto head = client_.Head("/dir%2Fa%20b%28%29.txt");
  EXPECT_EQ(head.status, 200);
  // The length of the stored object is reported although no body follows.
  EXPECT_EQ(head.Header("content-length"), std::to_string(data.size()));
  EXPECT_EQ(head.Header("x-zub-hash-crc64ecma"), Crc(data));
  EXPECT_EQ(head.Header("etag"), put.Header("etag"));
  EXPECT_EQ(client_.Head("/absent").status, 404);

  // Public objects are readable without a signature; private ones are not.
  CURL* curl = curl_easy_init();
  std::string body;
  const std::string url = "http://" + emu_.ZubHost(kBucket) + "/dir%2Fa%20b%28%29.txt";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, data);
}

TEST_F(ZubTest, ChecksContentMd5AndTakesChunkedAndLargeBodies) {
  // MD5("abc") in Base64, and a wrong one
  EXPECT_EQ(client_.Put("/m", "abc", {{"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="}}).status, 200);
  // The digest belongs to "abc" but the body is "abd". A well-formed digest that does not match
  // gives BadDigest, while text that is no digest gives InvalidDigest.
  auto bad = client_.Put("/m2", "abd", {{"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Xml("/Error/Code"), "BadDigest");
  EXPECT_EQ(client_.Put("/m3", "abc", {{"Content-MD5", "not base64"}}).Xml("/Error/Code"), "InvalidDigest");
  // The digest is compared before the object becomes visible, so a mismatch leaves nothing behind.
  EXPECT_FALSE(emu_.HeadObject(kBucket, "m2"));

  Client::Request chunked;
  chunked.method = "PUT";
  chunked.target = "/chunked";
  // Sent without a Content-Length, so the listener learns the size only from the chunks; CRC and
  // stored bytes show that they were joined correctly.
  chunked.body = std::string(300000, 'c');
  chunked.chunked = true;
  auto r = client_.Send(chunked);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("x-zub-hash-crc64ecma"), Crc(*chunked.body));
  EXPECT_EQ(emu_.GetObject(kBucket, "chunked"), chunked.body);

  // Above 1 MiB libcurl waits for "100 Continue".
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // Byte i is (i * 31 + 7) mod 256: 7, 38, 69 and so on, with 30 at i = 9. Neighbouring bytes
  // differ, so a lost or shifted piece changes the CRC, which a body of equal bytes might hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  auto large = client_.Put("/big", big);
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.Header("x-zub-hash-crc64ecma"), Crc(big));
  // Holds only if each reply, the refused digests included, leaves the connection usable and
  // Client keeps its handle.
  EXPECT_EQ(emu_.ZubConnections(), 1u);  // everything over one kept-alive connection
}

TEST_F(ZubTest, ListingPagesInKeyOrder) {
  ASSERT_TRUE(emu_.AddObjects(kBucket, 2500, [](std::size_t i) {
    char key[32];
    // Five padded digits make byte order equal to numeric order. i = 0 gives "k/02499" and i =
    // 2499 gives "k/00000", so the listing has to do the sorting.
    std::snprintf(key, sizeof key, "k/%05zu", 2499 - i);  // generated in reverse order
    return ZubObjectSpec{key, ""};
  }));
  std::vector<std::string> prefixes;
  int pages = 0;
  auto keys = ListAll("encoding-type=url&max-keys=1000", &prefixes, &pages);
  // 2500 keys at 1000 per page make pages of 1000, 1000 and 500.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(keys.size(), 2500u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "k/00000");
  EXPECT_EQ(keys.back(), "k/02499");
  EXPECT_GT(emu_.ZubRequests().back().handle_time.count(), 0);

  // max-keys above 1000 is capped; a small page is truncated with NextMarker.
  auto page = client_.Get("/?max-keys=5000");
  EXPECT_EQ(page.Xml("/ListBucketResult/MaxKeys"), "1000");
  // The prefix "k/0249" matches the ten keys k/02490 to k/02499. A page of two ends at k/02491,
  // and NextMarker is that last key returned.
  auto small = client_.Get("/?max-keys=2&prefix=k%2F0249");
  EXPECT_EQ(small.Xml("/ListBucketResult/IsTruncated"), "true");
  EXPECT_EQ(small.Xml("/ListBucketResult/NextMarker"), "k/02491");
  // A max-keys that is no number is refused, whereas one that is too large is lowered to the
  // limit.
  EXPECT_EQ(client_.Get("/?max-keys=x").status, 400);
  EXPECT_EQ(client_.Get("/?encoding-type=base64").status, 400);
}

TEST_F(ZubTest, ListingGroupsByDelimiterAndEncodesKeys) {
  for (const char* key : {"a.txt", "dir/x", "dir/y/z", "dir/y/w", "dir2/q", "e f+g/h", "ü/1", "z&<>"}) {
    ASSERT_TRUE(emu_.PutObject(kBucket, key, "v"));
  }
  // One listing query with the keys and common prefixes that ListAll must collect over all pages.
  struct Case {
    std::string query;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
  };
  // Expected names are in byte order: "dir/" comes before "dir2/" because "/" is 0x2F and "2" is
  // 0x32, and "ü" follows all ASCII. In a query "+" means a space and "%2B" a plus sign. The case
  // with max-keys=1 must give the same names as the first one, so a group must not appear again on
  // a later page.
  const Case cases[] = {
      {.query = "delimiter=%2F&encoding-type=url",
       .keys = {"a.txt", "z&<>"},
       .prefixes = {"dir/", "dir2/", "e f+g/", "ü/"}},
      {.query = "delimiter=%2F&encoding-type=url&prefix=dir%2F",
       .keys = {"dir/x"},
       .prefixes = {"dir/y/"}},
      {.query = "encoding-type=url&prefix=dir%2Fy%2F",
       .keys = {"dir/y/w", "dir/y/z"},
       .prefixes = {}},
      {.query = "delimiter=%2F&encoding-type=url&prefix=e+f%2Bg%2F",
       .keys = {"e f+g/h"},
       .prefixes = {}},
      // without url encoding the XML escaping must carry "&<>"
      {.query = "prefix=z", .keys = {"z&<>"}, .prefixes = {}},
      {.query = "delimiter=%2F&max-keys=1",
       .keys = {"a.txt", "z&<>"},
       .prefixes = {"dir/", "dir2/", "e f+g/", "ü/"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> prefixes;
    int pages = 0;
    auto keys = ListAll(c.query, &prefixes, &pages);
    EXPECT_EQ(keys, c.keys) << c.query;
    EXPECT_EQ(prefixes, c.prefixes) << c.query;
  }
  // Encoded texts carry no raw space, "+" or non-ASCII byte.
  auto r = client_.Get("/?delimiter=%2F&encoding-type=url");
  // The space becomes %20 and the plus %2B, but the slash stays as it is. "ü" is encoded byte by
  // byte from its UTF-8 form C3 BC.
  EXPECT_NE(r.body.find("<Prefix>e%20f%2Bg/</Prefix>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<Prefix>%C3%BC/</Prefix>"), std::string::npos) << r.body;
}

// A synthetic bucket lists exactly as a stored bucket of the same keys.
TEST_F(ZubTest, SyntheticBucketListsLikeStoredKeys) {
  // Keys "t/000/f" to "t/999/f" and "t/000" style groups under delimiter "/".
  const ZubSyntheticKeys spec{"t/", 3, "/f", 1000};
  constexpr const char* kSynthetic = "synthetic-1250000000";
  ASSERT_TRUE(emu_.CreateSyntheticBucket(kSynthetic, spec));
  // Fills the ordinary bucket from the same key function, so its listing, made from stored
  // objects, is the reference for the synthetic one.
  ASSERT_TRUE(emu_.AddObjects(kBucket, 1000, [&](std::size_t i) {
    return ZubObjectSpec{internal::SyntheticKey(spec, i), ""};
  }));
  EXPECT_EQ(emu_.ObjectCount(kSynthetic), 1000u);
  // The queries cover page ends (300 per page gives 300, 300, 300 and 100), groups split over
  // pages, and prefixes without a match. The marker "t/5" is not a key itself: it lies between
  // "t/499/f" and "t/500/f", so the listing must start at the latter.
  for (const std::string query :
       {"encoding-type=url&max-keys=300", "delimiter=%2F&encoding-type=url&max-keys=400",
        "delimiter=%2F&prefix=t%2F&max-keys=250", "prefix=t%2F5&max-keys=40",
        "delimiter=%2F&prefix=t%2F12&max-keys=3", "marker=t%2F998%2Ff", "marker=t%2F5",
        "prefix=t%2F999%2Ff", "prefix=u", "prefix=t%2F1000"}) {
    std::vector<std::string> want_prefixes, got_prefixes;
    int want_pages = 0, got_pages = 0;
    const auto want = ListAll(query, &want_prefixes, &want_pages);
    const auto got = ListAll(query, &got_prefixes, &got_pages, kSynthetic);
    EXPECT_EQ(got, want) << query;
    EXPECT_EQ(got_prefixes, want_prefixes) << query;
    // Equal page counts mean that truncation happens at the same points, which the joined key
    // lists alone would not show.
    EXPECT_EQ(got_pages, want_pages) << query;
  }
  std::vector<std::string> prefixes;
  int pages = 0;
  const auto all = ListAll("max-keys=1000", &prefixes, &pages, kSynthetic);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), "t/000/f");
  EXPECT_EQ(all.back(), "t/999/f");

  // Its objects are empty; other keys do not exist; nothing can be written.
  auto head = client_.Head("/t/042/f", kSynthetic);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "0");
  // The CRC-64 of no data is 0, and the header is still sent.
  EXPECT_EQ(head.Header("x-zub-hash-crc64ecma"), "0");
  auto get = client_.Get("/t/042/f", kSynthetic);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "");
  // Near misses of the pattern: too few digits, too many, a non-digit, a wrong suffix and a wrong
  // prefix. None may be read as a number that is in range.
  for (const char* missing : {"/t/42/f", "/t/0420/f", "/t/04x/f", "/t/042/g", "/x"}) {
    EXPECT_EQ(client_.Head(missing, kSynthetic).status, 404) << missing;
  }
  // The same Request is changed step by step to try a PUT, the start of a multipart upload and a
  // DELETE on an existing synthetic key.
  Client::Request put;
  put.method = "PUT";
  put.bucket = kSynthetic;
  put.target = "/t/042/f";
  put.body = "x";
  auto refused = client_.Send(put);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Xml("/Error/Code"), "AccessDenied");
  put.method = "POST";
  put.target = "/t/042/f?uploads";
  put.body = "";
  EXPECT_EQ(client_.Send(put).status, 403);
  put.method = "DELETE";
  put.target = "/t/042/f";
  // Removes the body so that the DELETE takes the path without an upload; an empty string would
  // still send one.
  put.body.reset();
  EXPECT_EQ(client_.Send(put).status, 403);
  EXPECT_EQ(emu_.ObjectCount(kSynthetic), 1000u);

  // Sizes whose keys the width cannot number are refused.
  EXPECT_FALSE(emu_.CreateSyntheticBucket("bad-1", ZubSyntheticKeys{"k", 2, "", 101}));
  EXPECT_FALSE(emu_.CreateSyntheticBucket("bad-2", ZubSyntheticKeys{"k", 0, "", 1}));
  // Nineteen digits can number 10^19 keys, and ~0ull is 18446744073709551615, which is more.
  EXPECT_FALSE(emu_.CreateSyntheticBucket("bad-3", ZubSyntheticKeys{"k", 19, "", ~0ull}));
  // Exactly 10^19 keys fit: the last one is nineteen nines. The count is above the largest signed
  // 64-bit value, so key arithmetic has to stay unsigned.
  EXPECT_TRUE(emu_.CreateSyntheticBucket("wide-1", ZubSyntheticKeys{"k", 19, "", 10000000000000000000ull}));
  EXPECT_EQ(client_.Head("/k9999999999999999999", "wide-1").status, 200);
  // Starting just before the last key shows that the listing computes its position from the
  // marker; stepping through 10^19 keys would never end.
  auto last = client_.Get("/?marker=k9999999999999999998", "wide-1");
  EXPECT_EQ(last.Xml("/ListBucketResult/Contents/Key"), "k9999999999999999999");
  EXPECT_EQ(last.Xml("/ListBucketResult/IsTruncated"), "false");
}

TEST(ZubCrc64Combine, EqualsTheCrcOfTheConcatenation) {
  std::string data(3 * 1048576 + 5, '\0');
  // Fixed seed of a xorshift generator, so the data looks random but is the same in each run. The
  // seed must not be 0, because xorshift would then produce only zeros.
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  // Splits with an empty first or second piece, single bytes at both ends, an odd length and round
  // powers of two.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096},
                            std::size_t{1048576}, data.size() - 1, data.size()}) {
    const std::string_view a = std::string_view(data).substr(0, split);
    const std::string_view b = std::string_view(data).substr(split);
    // The combination sees only the two CRCs and the length of the second piece, not the data.
    // With split 0 the first CRC is 0 and the result must be the second one unchanged.
    EXPECT_EQ(internal::Crc64Combine(platform::Crc64(0, a), platform::Crc64(0, b), b.size()),
              platform::Crc64(0, data))
        << split;
  }
}

// With data discarded, writes answer as usual and what HEAD and listings
// report stays, but no bytes are kept or served.
TEST(ZubDiscardTest, KeepsSizesEtagsAndCrcsButNoBytes) {
  Options options;
  options.zub_discard_data = true;
  Emulator emu(options);
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(emu.CreateBucket(kBucket));
  Client client(emu);
  auto put = client.Put("/small", "hello");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("x-zub-hash-crc64ecma"), Crc("hello"));
  EXPECT_EQ(put.Header("etag"), "\"" + internal::ZubMd5Hex("hello") + "\"");
  auto head = client.Head("/small");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "5");
  auto get = client.Get("/small");
  // The object exists, so the answer is 501 and not 404.
  EXPECT_EQ(get.status, 501);
  EXPECT_EQ(get.Xml("/Error/Code"), "NotImplemented");
  EXPECT_FALSE(emu.GetObject(kBucket, "small"));

  auto init = client.Post("/big?uploads", "");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = init.Xml("/InitiateMultipartUploadResult/UploadId");
  // Two parts of 1 MiB and one of 4 bytes, so the pieces to be combined differ in length.
  const std::string parts[3] = {std::string(1 << 20, 'a'), std::string(1 << 20, 'b'), "tail"};
  std::string complete = "<CompleteMultipartUpload>";
  for (int i = 0; i < 3; ++i) {
    auto r = client.Put("/big?partNumber=" + std::to_string(i + 1) + "&uploadId=" + id, parts[i]);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("x-zub-hash-crc64ecma"), Crc(parts[i]));
    // The ETag header already includes its quotes and is copied into the XML as it is.
    complete += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + r.Header("etag") +
                "</ETag></Part>";
  }
  complete += "</CompleteMultipartUpload>";
  auto done = client.Post("/big?uploadId=" + id, complete);
  ASSERT_EQ(done.status, 200) << done.body;
  // The CRC of the whole object has to be right although the bytes of its parts were not kept.
  EXPECT_EQ(done.Header("x-zub-hash-crc64ecma"), Crc(parts[0] + parts[1] + parts[2]));
  auto info = emu.HeadObject(kBucket, "big");
  ASSERT_TRUE(info);
  // 2 * 1048576 + 4 = 2097156 bytes.
  EXPECT_EQ(info->size, 2u * (1 << 20) + 4);
  // A multipart ETag ends in a dash and the number of parts.
  EXPECT_EQ(info->etag.substr(info->etag.size() - 2), "-3");
  EXPECT_EQ(client.Get("/big").status, 501);
  // The prefix "b" matches "big" and leaves out "small", so the first Contents element is the one
  // wanted.
  EXPECT_EQ(client.Get("/?prefix=b").Xml("/ListBucketResult/Contents/Size"), std::to_string(info->size));

  // Discarding data and storing it in a directory contradict each other, so Start refuses the
  // combination.
  Options both = options;
  both.data_dir = ::testing::TempDir() + "/zub-discard-and-dir";
  Emulator conflicting(both);
  EXPECT_FALSE(conflicting.Start());
}

TEST_F(ZubTest, MultipartRoundTrip) {
  const std::string key_path = "/big%20file.bin";
  auto init = client_.Post(key_path + "?uploads", "", {{"x-zub-acl", "public-read"}});
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = init.Xml("/InitiateMultipartUploadResult/UploadId");
  EXPECT_EQ(init.Xml("/InitiateMultipartUploadResult/Bucket"), kBucket);
  // The key comes back decoded here; the part listing below asks for encoding-type=url and gets
  // "big%20file.bin".
  EXPECT_EQ(init.Xml("/InitiateMultipartUploadResult/Key"), "big file.bin");
  ASSERT_FALSE(id.empty());

  std::string parts[3] = {std::string(1 << 20, 'a'), std::string(1 << 20, 'b'), "tail"};
  std::string etags[3];
  for (int i = 2; i >= 0; --i) {  // out of order, as a worker pool sends them
    // Content-Length is passed as an explicit header, which puts it into the signing input as
    // well; otherwise only libcurl would add it.
    auto r = client_.Put(key_path + "?partNumber=" + std::to_string(i + 1) + "&uploadId=" + id, parts[i],
                         {{"Content-Length", std::to_string(parts[i].size())}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("x-zub-hash-crc64ecma"), Crc(parts[i]));
    etags[i] = r.Header("etag");
  }
  // With three parts and max-parts=2 the first page holds parts 1 and 2, sorted although they were
  // sent in reverse. Its marker 2 leads to the second page with part 3 alone.
  auto listed = client_.Get(key_path + "?uploadId=" + id + "&encoding-type=url&max-parts=2");
  EXPECT_EQ(listed.Xml("/ListPartsResult/Key"), "big%20file.bin");
  EXPECT_EQ(listed.Xml("/ListPartsResult/IsTruncated"), "true");
  EXPECT_EQ(listed.Xml("/ListPartsResult/NextPartNumberMarker"), "2");
  EXPECT_EQ(listed.Xml("/ListPartsResult/Part[2]/ETag"), etags[1]);
  auto rest = client_.Get(key_path + "?uploadId=" + id + "&part-number-marker=2");
  EXPECT_EQ(rest.Xml("/ListPartsResult/Part/PartNumber"), "3");
  EXPECT_EQ(rest.Xml("/ListPartsResult/IsTruncated"), "false");

  auto uploads = client_.Get("/?uploads&prefix=big");
  EXPECT_EQ(uploads.Xml("/ListMultipartUploadsResult/Upload/UploadId"), id);

  // Builds a completion body for the given part numbers. It strips the quotes of each ETag and
  // writes them back as the character reference &#34;, so the emulator must decode references
  // before it compares. The numbers start at 1, hence the index n - 1.
  auto complete_xml = [&](std::vector<int> numbers) {
    std::string x = "<CompleteMultipartUpload>";
    for (int n : numbers) {
      x += "<Part><ETag>&#34;" + etags[n - 1].substr(1, etags[n - 1].size() - 2) + "&#34;</ETag><PartNumber>" +
           std::to_string(n) + "</PartNumber></Part>";
    }
    return x + "</CompleteMultipartUpload>";
  };
  // The refusal must leave the upload and its parts in place, because the completion below uses
  // the same id.
  auto disorder = client_.Post(key_path + "?uploadId=" + id, complete_xml({2, 1, 3}));
  EXPECT_EQ(disorder.status, 400);
  EXPECT_EQ(disorder.Xml("/Error/Code"), "InvalidPartOrder");

  const std::string body = complete_xml({1, 2, 3});
  auto done = client_.Post(key_path + "?uploadId=" + id, body,
                           {{"Content-Type", "application/xml"}, {"x-zub-acl", "public-read"}});
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string whole = parts[0] + parts[1] + parts[2];
  EXPECT_EQ(done.Header("x-zub-hash-crc64ecma"), Crc(whole));
  // Looks at the raw text, since Xml would already have turned &quot; back into a quote.
  EXPECT_NE(done.body.find("<ETag>&quot;"), std::string::npos) << done.body;
  const std::string etag = done.Xml("/CompleteMultipartUploadResult/ETag");
  // The closing quote belongs to the value, so the last three characters are -3 and the quote.
  EXPECT_EQ(etag.substr(etag.size() - 3), "-3\"");
  // The location holds the key in its encoded form, as in the request path.
  EXPECT_EQ(done.Xml("/CompleteMultipartUploadResult/Location"),
            "http://" + emu_.ZubHost(kBucket) + key_path);
  EXPECT_EQ(emu_.GetObject(kBucket, "big file.bin"), whole);
  EXPECT_EQ(emu_.HeadObject(kBucket, "big file.bin")->acl, "public-read");
  EXPECT_TRUE(emu_.Uploads().empty());
  // Completion uses up the upload id, so sending the same request again finds no upload.
  EXPECT_EQ(client_.Post(key_path + "?uploadId=" + id, body).Xml("/Error/Code"), "NoSuchUpload");
}

TEST_F(ZubTest, RefusalOfALargeBodyGoesOutBeforeTheBody) {
  // libcurl asks "Expect: 100-continue" above 1 MiB; the refusal is the
  // answer, the body is never sent, and the connection is not reused.
  Client wrong(emu_, Key{std::string(kDemoSecretId), "not-the-key", ""});
  // 4 MiB is well above the size at which libcurl asks first.
  auto r = wrong.Put("/big", std::string(4 << 20, 'x'));
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Xml("/Error/Code"), "SignatureDoesNotMatch");
  // No body byte was read before the refusal went out.
  EXPECT_EQ(emu_.ZubRequests().back().body_size, 0u);
  EXPECT_EQ(wrong.Head("/").status, 403);
  // client_ sends nothing in this test, so both connections belong to the wrong client: one for
  // the PUT and a new one for the HEAD.
  EXPECT_EQ(emu_.ZubConnections(), 2u);
}

TEST_F(ZubTest, PartsUploadedConcurrently) {
  auto init = client_.Post("/par?uploads", "");
  const std::string id = init.Xml("/InitiateMultipartUploadResult/UploadId");
  ASSERT_FALSE(id.empty());
  constexpr int kParts = 16;
  std::string etags[kParts];
  std::string whole;
  // Each part is filled with its own letter, "a" for part 1 up to "p" for part 16, so parts joined
  // in the wrong order would change both content and CRC.
  for (int i = 0; i < kParts; ++i) whole += std::string(100000, static_cast<char>('a' + i));
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // Each thread has its own Client, because a libcurl handle must not be used by two threads
      // at once.
      Client c(emu_);
      // Worker 1 takes i = 1, 5, 9 and 13, which are parts 2, 6, 10 and 14. No two workers write
      // the same element of etags, so the array needs no lock.
      for (int i = w; i < kParts; i += 4) {
        auto r = c.Put("/par?partNumber=" + std::to_string(i + 1) + "&uploadId=" + id,
                       whole.substr(static_cast<std::size_t>(i) * 100000, 100000));
        EXPECT_EQ(r.status, 200);
        etags[i] = r.Header("etag");
      }
    });
  }
  // All threads must be done before etags is read for the completion body.
  for (auto& t : workers) t.join();
  std::string xml = "<CompleteMultipartUpload>";
  for (int i = 0; i < kParts; ++i) {
    xml += "<Part><ETag>" + etags[i] + "</ETag><PartNumber>" + std::to_string(i + 1) + "</PartNumber></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  auto done = client_.Post("/par?uploadId=" + id, xml);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Header("x-zub-hash-crc64ecma"), Crc(whole));
  EXPECT_EQ(emu_.GetObject(kBucket, "par"), whole);
}

TEST_F(ZubTest, MultipartRefusals) {
  auto init = client_.Post("/k?uploads", "");
  const std::string id = init.Xml("/InitiateMultipartUploadResult/UploadId");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(client_.Put("/k?partNumber=1&uploadId=nope", "x").Xml("/Error/Code"), "NoSuchUpload");
  // The id is real but was issued for "/k"; an upload is found only under its own key.
  EXPECT_EQ(client_.Put("/other?partNumber=1&uploadId=" + id, "x").Xml("/Error/Code"), "NoSuchUpload");
  // Part numbers start at 1.
  EXPECT_EQ(client_.Put("/k?partNumber=0&uploadId=" + id, "x").status, 400);
  // Part 1 is stored, so the refusals that follow come from the completion bodies and not from a
  // missing part.
  ASSERT_EQ(client_.Put("/k?partNumber=1&uploadId=" + id, "x").status, 200);
  EXPECT_EQ(client_.Post("/k?uploadId=" + id, "<CompleteMultipartUpload><Part>").Xml("/Error/Code"),
            "MalformedXML");
  // Part 1 exists, but the ETag named for it is not the one it was given.
  EXPECT_EQ(client_.Post("/k?uploadId=" + id,
                         "<CompleteMultipartUpload><Part><ETag>\"0\"</ETag><PartNumber>1</PartNumber></Part>"
                         "</CompleteMultipartUpload>")
                .Xml("/Error/Code"),
            "InvalidPart");
  // A wrong Content-MD5 on the completion body is refused before it is read as XML.
  EXPECT_EQ(client_.Post("/k?uploadId=" + id, "<x/>", {{"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="}})
                .Xml("/Error/Code"),
            "BadDigest");
  Client::Request abort;
  abort.method = "DELETE";
  abort.target = "/k?uploadId=" + id;
  // The abort still finds the upload, so none of the refused completions removed it.
  EXPECT_EQ(client_.Send(abort).status, 204);
  EXPECT_TRUE(emu_.Uploads().empty());
}

// Requests the route table has no operation for, and parameters refused
// before it, get the service's XML error.
TEST_F(ZubTest, RequestsWithoutAnOperationAreRefused) {
  struct Case {
    std::string method;
    std::string target;
    long status;
    std::string code;
  };
  // A partNumber without an uploadId is refused as an invalid argument and not treated as a plain
  // PUT of the key. The requests have no body, so the outcome depends on method and target alone.
  for (const Case& c : {
           Case{.method = "POST", .target = "/", .status = 405, .code = "MethodNotAllowed"},
           Case{.method = "PUT", .target = "/", .status = 405, .code = "MethodNotAllowed"},
           Case{.method = "DELETE", .target = "/", .status = 405, .code = "MethodNotAllowed"},
           Case{.method = "POST", .target = "/k", .status = 405, .code = "MethodNotAllowed"},
           Case{.method = "PATCH", .target = "/k", .status = 405, .code = "MethodNotAllowed"},
           Case{.method = "PUT", .target = "/k?partNumber=1", .status = 400, .code = "InvalidArgument"},
           Case{.method = "GET", .target = "/?encoding-type=xml", .status = 400, .code = "InvalidArgument"},
       }) {
    Client::Request r;
    r.method = c.method;
    r.target = c.target;
    const Result result = client_.Send(r);
    EXPECT_EQ(result.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(result.Xml("/Error/Code"), c.code) << c.method << " " << c.target;
  }
  // HEAD is sent apart from the table because its reply has no body from which an error code could
  // be read.
  Client::Request head;
  head.method = "HEAD";
  head.target = "/k?uploadId=x";
  EXPECT_EQ(client_.Send(head).status, 405);
}

TEST_F(ZubTest, StatusFaultsMatchMethodAndQuery) {
  // Matches PUT requests that have a partNumber parameter, whatever its value, and answers two of
  // them.
  emu_.ScriptZub(ZubFault::Status(503).On("PUT").WithQuery("partNumber").Times(2));
  emu_.ScriptZub(ZubFault::Status(404, "NoSuchKey").On("HEAD", "/gone"));
  // Repeats count one by one: two for the 503 and one for the 404.
  EXPECT_EQ(emu_.PendingZubFaults(), 3u);

  EXPECT_EQ(client_.Put("/plain", "x").status, 200);  // no partNumber: not matched
  auto init = client_.Post("/k?uploads", "");
  const std::string id = init.Xml("/InitiateMultipartUploadResult/UploadId");
  auto first = client_.Put("/k?partNumber=1&uploadId=" + id, "x");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.Xml("/Error/Code"), "ServiceUnavailable");
  // The second and last repeat is used here, so the same request succeeds on the third try.
  EXPECT_EQ(client_.Put("/k?partNumber=1&uploadId=" + id, "x").status, 503);
  EXPECT_EQ(client_.Put("/k?partNumber=1&uploadId=" + id, "x").status, 200);
  EXPECT_EQ(client_.Head("/plain").status, 200);
  // The object really exists, so the 404 that follows can only come from the fault, and the 200
  // after it shows that the fault is used up.
  ASSERT_TRUE(emu_.PutObject(kBucket, "gone", "x"));
  EXPECT_EQ(client_.Head("/gone").status, 404);
  EXPECT_EQ(client_.Head("/gone").status, 200);
  EXPECT_EQ(emu_.PendingZubFaults(), 0u);

  const auto records = emu_.ZubRequests();
  ASSERT_GE(records.size(), 4u);
  // Index 2 is the first part upload, after the plain PUT and the POST that started the upload.
  EXPECT_TRUE(records[2].faulted);
  EXPECT_EQ(records[2].QueryValue("uploadId"), id);
  EXPECT_EQ(records[2].status, 503);
}

TEST_F(ZubTest, ErrorBodyFaults) {
  emu_.ScriptZub(ZubFault::Json(403, 4003, "denied \"here\""));
  auto json = client_.Get("/");
  EXPECT_EQ(json.status, 403);
  // rfind with position 0 tests the beginning only, so a charset after the media type is accepted.
  EXPECT_EQ(json.Header("content-type").rfind("application/json", 0), 0u);
  EXPECT_NE(json.body.find("\"code\":4003"), std::string::npos) << json.body;
  EXPECT_NE(json.body.find("\"request_id\":\"" + json.Header("x-zub-request-id") + "\""), std::string::npos);

  // An error document sent with status 200: the failure is visible only in the body, so a client
  // that looks at the status alone would miss it.
  emu_.ScriptZub(ZubFault::ErrorDocument("InternalError", "later").On("POST"));
  auto doc = client_.Post("/k?uploadId=x", "<CompleteMultipartUpload/>");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Xml("/Error/Code"), "InternalError");

  // A raw body goes out exactly as scripted; a HEAD only announces it.
  emu_.ScriptZub(ZubFault::Body(200, "application/xml", "<ListBucketResult><IsTru").On("GET"));
  // The scripted XML stops in the middle of a tag while the transfer itself is complete, which is
  // a different case from a cut connection.
  auto raw = client_.Get("/");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "<ListBucketResult><IsTru");
  EXPECT_EQ(raw.Header("content-type"), "application/xml");
  emu_.ScriptZub(ZubFault::Body(502, "", "bad gateway"));
  auto head = client_.Head("/");
  EXPECT_EQ(head.status, 502);
  // "bad gateway" has 11 bytes. The empty content type in the script means that no such header is
  // sent.
  EXPECT_EQ(head.Header("content-length"), "11");
  EXPECT_FALSE(head.HasHeader("content-type"));
}

TEST_F(ZubTest, QueryValueNarrowsAFaultToOnePart) {
  emu_.ScriptZub(ZubFault::Status(503).On("PUT").WithQuery("partNumber", "2"));
  auto init = client_.Post("/k?uploads", "");
  const std::string id = init.Xml("/InitiateMultipartUploadResult/UploadId");
  // Part 1 has the parameter but not the value 2, so it passes and the fault stays pending for the
  // next request.
  EXPECT_EQ(client_.Put("/k?partNumber=1&uploadId=" + id, "x").status, 200);
  EXPECT_EQ(client_.Put("/k?partNumber=2&uploadId=" + id, "y").status, 503);
  EXPECT_EQ(client_.Put("/k?partNumber=2&uploadId=" + id, "y").status, 200);
  EXPECT_EQ(emu_.PendingZubFaults(), 0u);
}

TEST_F(ZubTest, CrcFaultsChangeOnlyTheHeader) {
  // The three faults have no conditions, so the three PUTs below use them up in the order they
  // were scripted.
  emu_.ScriptZub(ZubFault::WrongCrc());
  emu_.ScriptZub(ZubFault::NoCrc());
  emu_.ScriptZub(ZubFault::WrongCrc("abc"));
  auto wrong = client_.Put("/a", "data");
  // The default wrong value is the right CRC plus one; a text given to WrongCrc is sent as it is.
  EXPECT_EQ(wrong.Header("x-zub-hash-crc64ecma"), std::to_string(platform::Crc64(0, "data") + 1));
  auto none = client_.Put("/b", "data");
  EXPECT_EQ(none.status, 200);
  EXPECT_FALSE(none.HasHeader("x-zub-hash-crc64ecma"));
  EXPECT_EQ(client_.Put("/c", "data").Header("x-zub-hash-crc64ecma"), "abc");
  // The objects were stored all the same.
  EXPECT_EQ(emu_.GetObject(kBucket, "b"), "data");
}

TEST_F(ZubTest, ConnectionFaults) {
  // Hang up after 1000 bytes of a 200000-byte body: the client sees a
  // transport failure and nothing is stored.
  emu_.ScriptZub(ZubFault(Fault::Drop(1000)).On("PUT"));
  auto dropped = client_.Put("/d", std::string(200000, 'd'));
  // Which error libcurl reports is left open; only the failure counts.
  EXPECT_NE(dropped.code, CURLE_OK);
  EXPECT_FALSE(emu_.HeadObject(kBucket, "d"));
  const auto rec = emu_.ZubRequests().back();
  // Status 0 in the record means that no reply was sent.
  EXPECT_EQ(rec.status, 0);
  EXPECT_EQ(rec.body_size, 1000u);

  // The reply cut after 10 body bytes: a partial-file failure.
  emu_.ScriptZub(Fault::CutOff(10));
  auto cut = client_.Get("/");
  // The header promised more bytes than arrived, which libcurl reports as a partial file. The ten
  // bytes received before that are still in the body.
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body.size(), 10u);

  // A delayed reply, then a normal one on a new connection.
  emu_.ScriptZub(Fault::Delay(300ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_.Head("/").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(emu_.ZubConnections(), 3u);  // one per hang-up, then one kept alive
  EXPECT_EQ(client_.Head("/").status, 200);
  EXPECT_EQ(emu_.ZubConnections(), 3u);
}

// The faults of the exchange are the same on both listeners: the storage
// side also stalls, ends by reset and cuts replies it scripts itself.
TEST_F(ZubTest, SharedFaultsShapeTheReply) {
  // A fault with the libcurl code, the number of body bytes and the least duration it must cause.
  // at_least stays 0 where time does not matter, so that check then passes trivially.
  struct Case {
    std::string name;
    ZubFault fault;
    CURLcode code;
    std::size_t body_bytes;
    std::chrono::milliseconds at_least{0};
  };
  // The end of the connection decides the code: an orderly close after 10 bytes gives a partial
  // file, a reset a receive error.
  const std::vector<Case> cases = {
      {.name = "stall", .fault = Fault::Stall(10, 300ms), .code = CURLE_PARTIAL_FILE,
       .body_bytes = 10, .at_least = 300ms},
      {.name = "cut off, then reset", .fault = Fault::CutOff(10).WithReset(),
       .code = CURLE_RECV_ERROR, .body_bytes = 10},
      {.name = "scripted answer cut off",
       .fault = ZubFault::Status(503).WithFault(Fault::CutOff(5)), .code = CURLE_PARTIAL_FILE,
       .body_bytes = 5},
  };
  for (const auto& c : cases) {
    emu_.ScriptZub(c.fault);
    const auto start = std::chrono::steady_clock::now();
    // A temporary Client for each case, so each one starts on a new connection and not on one the
    // previous fault has ended.
    const auto r = Client(emu_).Get("/");
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.body.size(), c.body_bytes) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least) << c.name;
  }
}

TEST_F(ZubTest, StopCutsDelaysShort) {
  emu_.ScriptZub(Fault::Delay(60s));
  std::thread t([&] {
    Client c(emu_);
    auto r = c.Head("/");
    EXPECT_NE(r.code, CURLE_OK);
  });
  while (emu_.ZubConnections() == 0) std::this_thread::sleep_for(5ms);
  // The connection is counted before the request has necessarily been read, so this pause lets the
  // request get as far as the 60-second delay.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  emu_.Stop();
  // The bound is far below the delay and also below the client's own 20-second timeout, so the
  // test fails if Stop waits for either of them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Joined only after Stop, which is what ends the thread's request.
  t.join();
}

TEST(ZubDataDirTest, ObjectsSurviveARestart) {
  // The process id in the name keeps test runs at the same time out of each other's directories.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kavrel-zub-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  Options options;
  options.data_dir = dir.string();
  std::string etag;
  {
    // The inner block destroys this emulator before the second one opens the same directory; etag
    // is declared outside to be compared after the restart.
    Emulator emu(options);
    ASSERT_TRUE(emu.Start());
    ASSERT_TRUE(emu.CreateBucket(kPnsBucket, true));
    Client client(emu);
    Client::Request put;
    put.method = "PUT";
    put.bucket = kPnsBucket;
    put.target = "/a%2Fb";
    put.body = "persisted";
    put.headers = {{"x-zub-acl", "public-read"}};
    ASSERT_EQ(client.Send(put).status, 200);
    // Creates n/0 empty, n/1 with "x" and n/2 with "xx".
    ASSERT_TRUE(emu.AddObjects(kPnsBucket, 3, [](std::size_t i) {
      return ZubObjectSpec{"n/" + std::to_string(i), std::string(i, 'x')};
    }));
    etag = emu.HeadObject(kPnsBucket, "a/b")->etag;
    // Overwrites an object that is already on disk, so the restart must find the new content and
    // not both.
    ASSERT_TRUE(emu.PutObject(kPnsBucket, "n/1", "replaced"));
  }
  // No file name may begin with ".tmp-": finished writes leave no temporary files in the data
  // directory.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".tmp-", 0), std::string::npos) << entry.path();
  }
  {
    Emulator emu(options);
    ASSERT_TRUE(emu.Start());
    EXPECT_TRUE(emu.BucketExists(kPnsBucket));
    // a/b, n/0, n/1 and n/2; the replacement of n/1 does not add one.
    EXPECT_EQ(emu.ObjectCount(kPnsBucket), 4u);
    auto info = emu.HeadObject(kPnsBucket, "a/b");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->etag, etag);
    EXPECT_EQ(info->acl, "public-read");
    EXPECT_EQ(info->crc64, platform::Crc64(0, "persisted"));
    EXPECT_EQ(emu.GetObject(kPnsBucket, "n/1"), "replaced");
    EXPECT_EQ(emu.GetObject(kPnsBucket, "n/2"), "xx");
    Client client(emu);
    // The architecture of the bucket has to survive the restart too, not only its objects.
    EXPECT_EQ(client.Head("/", kPnsBucket).Header("x-zub-bucket-arch"), "PNS");
    auto list = client.Get("/?prefix=n%2F", kPnsBucket);
    // XPath counts from 1, so the third entry under "n/" is n/2.
    EXPECT_EQ(list.Xml("/ListBucketResult/Contents[3]/Key"), "n/2");
  }
  std::filesystem::remove_all(dir);
}

TEST(ZubHostTest, RequestsMustNameABucketOfThisDomain) {
  Emulator emu;
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(emu.CreateBucket(kBucket));
  EXPECT_EQ(emu.zub_domain(), "localhost:" + std::to_string(emu.zub_port()));
  EXPECT_EQ(emu.ZubHost("b-1"), "b-1.zub.ap-guangzhou." + emu.zub_domain());
  struct Case {
    std::string host;
    long status;
  };
  const std::string port = std::to_string(emu.zub_port());
  // Accepted names have the form bucket, then "zub" or "zub-internal", then a region, then the
  // domain with its port. Another service label, a missing region or the bare domain gives 400.
  // That differs from the 404 for a well-formed name of an absent bucket.
  const Case cases[] = {
      {.host = std::string(kBucket) + ".zub.ap-guangzhou.localhost:" + port, .status = 200},
      {.host = std::string(kBucket) + ".zub-internal.ap-guangzhou.localhost:" + port,
       .status = 200},
      {.host = std::string(kBucket) + ".cos.ap-guangzhou.localhost:" + port, .status = 400},
      {.host = std::string(kBucket) + ".zub.localhost:" + port, .status = 400},
      {.host = "Data-1.zub.r.localhost:" + port, .status = 400},
      {.host = "localhost:" + port, .status = 400},
  };
  for (const auto& c : cases) {
    CURL* curl = curl_easy_init();
    // A Host header in the list replaces the one libcurl would make from the URL, so the name
    // under test is separate from the address connected to.
    curl_slist* list = curl_slist_append(nullptr, ("Host: " + c.host).c_str());
    ZubSignInput in;
    in.method = "HEAD";
    in.target = "/";
    // Signed with the same host that is sent, so a refusal is due to the name and not to the
    // signature.
    in.headers = {{"Host", c.host}};
    in.secret_id = std::string(kDemoSecretId);
    in.secret_key = std::string(kDemoSecretKey);
    in.start = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    list = curl_slist_append(list, ("Authorization: " + ZubAuthorizationValue(in).value()).c_str());
    // Connects by numeric address, so the unusual names never have to be resolved.
    const std::string url = "http://127.0.0.1:" + port + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, c.status) << c.host;
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
  }
}

}  // namespace
}  // namespace kavrel::emulator
