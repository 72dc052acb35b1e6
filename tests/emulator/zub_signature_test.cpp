// The storage signature and its checks as pure functions. The known answers
// were computed with an unrelated implementation (Python's hmac/hashlib) from
// the service's description of the canonical text.
#include "emulator/zub_signature.h"

#include <gtest/gtest.h>

#include "emulator/zub_service.h"

namespace kavrel::emulator {
namespace {

using internal::VerifyZubRequest;
using internal::ZubVerifyInput;

// Start of the signing window. The known answers show it ending 3600 seconds later, at 1700003600.
constexpr std::int64_t kStart = 1700000000;

TEST(ZubSignatureTest, KnownAnswers) {
  struct Case {
    ZubSignInput in;
    std::string expected;
  };
  // The expected values show what gets signed: User-Agent is left out of the header list, and the
  // names of headers and parameters are lower-cased and sorted whatever their order in the
  // request.
  const Case cases[] = {
      {.in = {"GET",
              "/?delimiter=%2F&encoding-type=url&max-keys=1000&prefix=logs%2F",
              {{"Host", "data-1250000000.zub.ap-guangzhou.localhost:8080"}, {"User-Agent", "x"}},
              "AKIDEXAMPLE",
              "secretkey",
              kStart},
       .expected =
           "j-sign-algorithm=sha1&j-ak=AKIDEXAMPLE&j-sign-time=1700000000;1700003600&j-key-time="
           "1700000000;1700003600&j-header-list=host&j-url-param-list=delimiter;encoding-type;max-"
           "keys;"
           "prefix&j-signature=fedb3a52b4b8d07a322b7df0f8e3cbca7e8121c2"},
      // decoded path with a space and brackets; upper-case parameter names;
      // a content type with characters that the canonical text encodes
      {.in = {"PUT",
              "/dir%2Fa%20b(1).txt?partNumber=2&uploadId=abc",
              {{"Host", "b-1.zub.r.localhost:1"},
               {"Content-Length", "10"},
               {"X-Zub-Acl", "public-read"},
               {"Content-Type", "text/plain; x=(1)"}},
              "AKID",
              "key",
              kStart},
       .expected =
           "j-sign-algorithm=sha1&j-ak=AKID&j-sign-time=1700000000;1700003600&j-key-time="
           "1700000000;"
           "1700003600&j-header-list=content-length;content-type;host;x-zub-acl&j-url-param-list="
           "partnumber;uploadid&j-signature=33254c65e9e44e52e7d36f4f72d343cea06dc237"},
  };
  for (const auto& c : cases) {
    // A signer that returns nothing shows up as an empty string, and so as a mismatch instead of
    // an exception.
    EXPECT_EQ(ZubAuthorizationValue(c.in).value_or(""), c.expected) << c.in.target;
  }
}

TEST(ZubSignatureTest, CanonicalPairsSortValuesAndEncodeStrictly) {
  // Pairs sort by name and then by value, so "x/(*)" comes before "y z" although it was given
  // later. Slash, brackets and asterisk are escaped, and a space becomes %20, not a plus.
  EXPECT_EQ(ZubCanonicalPairs({{"b", "2"}, {"a", "y z"}, {"a", "x/(*)"}}),
            "a=x%2F%28%2A%29&a=y%20z&b=2");
  // Repeated names stay repeated in the list.
  EXPECT_EQ(ZubNameList({{"b", ""}, {"a", ""}, {"a", ""}}), "a;a;b");
  // The flag decides whether a plus means a space, as it does in queries; with false it stays a
  // plus.
  EXPECT_EQ(ZubPercentDecode("a+b%2Fc", true).value_or("?"), "a b/c");
  EXPECT_EQ(ZubPercentDecode("a+b", false).value_or("?"), "a+b");
  // An escape cut short and one with non-hex digits are both refused instead of being passed
  // through.
  EXPECT_FALSE(ZubPercentDecode("%2", true));
  EXPECT_FALSE(ZubPercentDecode("%zz", true));
  // A parameter without an equals sign is kept, with an empty value.
  const auto q = ZubParseQuery("uploads&partNumber=1&x=a%20b").value();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], std::make_pair(std::string("uploads"), std::string()));
  EXPECT_EQ(q[2].second, "a b");
}

// Signed produces a request that verifies, already split into the parts the verifier takes. Tests
// then alter those parts, so the signature still describes the request as it was before the
// change.
class ZubVerifyTest : public ::testing::Test {
 protected:
  // A signed PUT of an object with an access-control header.
  ZubVerifyInput Signed(ZubSignInput in) {
    // Only empty fields get defaults, so a test sets just what it wants to differ and Signed({})
    // gives the standard request.
    if (in.method.empty()) in.method = "PUT";
    if (in.target.empty()) in.target = "/a%20b?partNumber=1&uploadId=u1";
    if (in.headers.empty()) {
      in.headers = {{"Host", "b-1.zub.r.localhost:9"}, {"x-zub-acl", "public-read"}, {"User-Agent", "t"}};
    }
    if (in.secret_id.empty()) in.secret_id = "AKID1";
    if (in.secret_key.empty()) in.secret_key = "secret1";
    if (in.start == 0) in.start = kStart;
    ZubVerifyInput v;
    v.method = in.method;
    const std::size_t q = in.target.find('?');
    // The path is decoded with the plus flag off, so "/a%20b" becomes "/a b" and a literal plus
    // would survive. Without a '?', `q` is npos and substr takes the whole target.
    v.decoded_path = ZubPercentDecode(in.target.substr(0, q), false).value();
    v.query = ZubParseQuery(q == std::string::npos ? "" : in.target.substr(q + 1)).value();
    for (const auto& [n, val] : in.headers) v.headers.push_back(HeaderField{n, val});
    // Authorization has to be the last header: rows in the tamper table reach it through back()
    // and pop_back().
    v.headers.push_back(HeaderField{"Authorization", ZubAuthorizationValue(in).value()});
    // The first key has no token and acts as a permanent one; the second needs its token sent with
    // the request.
    v.keys = {Key{"AKID1", "secret1", ""}, Key{"AKID2", "secret2", "token2"}};
    // Ten seconds into the window. With a skew of 900, times from kStart - 900 to kStart + 4500
    // are tolerated.
    v.now = kStart + 10;
    v.max_skew = 900;
    return v;
  }

  // An empty string stands for an accepted request.
  static std::string Code(const ZubVerifyInput& in) {
    auto r = VerifyZubRequest(in);
    return r ? r->code : "";
  }

  // Replaces the first header with exactly this name. A new header is appended after
  // Authorization, which is then no longer the last one.
  static void SetHeader(ZubVerifyInput& in, const std::string& name, const std::string& value) {
    for (auto& h : in.headers) {
      if (h.name == name) {
        h.value = value;
        return;
      }
    }
    in.headers.push_back(HeaderField{name, value});
  }
};

TEST_F(ZubVerifyTest, AcceptsCorrectSignatures) {
  EXPECT_EQ(Code(Signed({})), "");
  ZubSignInput token;
  token.secret_id = "AKID2";
  token.secret_key = "secret2";
  auto with_token = Signed(token);
  // Added after signing, so it is not in the signed list and is still accepted. Other x-zub
  // headers get no such exemption: the table below expects AccessDenied for an unsigned
  // x-zub-meta-a.
  with_token.headers.push_back(HeaderField{"x-zub-security-token", "token2"});
  EXPECT_EQ(Code(with_token), "");
  // Unsigned headers outside the signed set do not matter.
  auto extra = Signed({});
  extra.headers.push_back(HeaderField{"Accept", "*/*"});
  EXPECT_EQ(Code(extra), "");
  // Within the allowed skew on both sides of the window.
  auto early = Signed({});
  // 800 seconds before the window opens, but within the 900 allowed.
  early.now = kStart - 800;
  EXPECT_EQ(Code(early), "");
  auto late = Signed({});
  // 4400 seconds after the start, 100 short of the last tolerated moment.
  late.now = kStart + 3600 + 800;
  EXPECT_EQ(Code(late), "");
}

TEST_F(ZubVerifyTest, RefusesTamperedRequests) {
  struct Case {
    const char* name;
    std::function<void(ZubVerifyInput&)> spoil;
    const char* code;
  };
  // No row signs again, so a change to a signed part ends in SignatureDoesNotMatch. An added query
  // parameter gives that code as well, whereas an added x-zub header gives AccessDenied.
  const Case cases[] = {
      {.name = "no authorization",
       .spoil = [](ZubVerifyInput& v) { v.headers.pop_back(); },
       .code = "AccessDenied"},
      {.name = "authorization twice",
       .spoil = [](ZubVerifyInput& v) { v.headers.push_back(v.headers.back()); },
       .code = "AccessDenied"},
      {.name = "malformed",
       .spoil = [](ZubVerifyInput& v) { v.headers.back().value = "j-ak=AKID1"; },
       .code = "AuthorizationHeaderMalformed"},
      {.name = "unknown key id",
       .spoil = [](ZubVerifyInput& v) { v.keys.erase(v.keys.begin()); },
       .code = "InvalidAccessKeyId"},
      {.name = "wrong secret",
       .spoil = [](ZubVerifyInput& v) { v.keys[0].secret_key = "other"; },
       .code = "SignatureDoesNotMatch"},
      {.name = "expired",
       .spoil = [](ZubVerifyInput& v) { v.now = kStart + 3600 + 901; },
       .code = "RequestTimeTooSkewed"},
      {.name = "not yet valid",
       .spoil = [](ZubVerifyInput& v) { v.now = kStart - 901; },
       .code = "RequestTimeTooSkewed"},
      {.name = "other method",
       .spoil = [](ZubVerifyInput& v) { v.method = "POST"; },
       .code = "SignatureDoesNotMatch"},
      {.name = "other path",
       .spoil = [](ZubVerifyInput& v) { v.decoded_path = "/a c"; },
       .code = "SignatureDoesNotMatch"},
      {.name = "other parameter value",
       .spoil = [](ZubVerifyInput& v) { v.query[0].second = "2"; },
       .code = "SignatureDoesNotMatch"},
      {.name = "added parameter",
       .spoil = [](ZubVerifyInput& v) { v.query.emplace_back("versionId", "1"); },
       .code = "SignatureDoesNotMatch"},
      {.name = "other host",
       .spoil = [](ZubVerifyInput& v) { SetHeader(v, "Host", "c-1.zub.r.localhost:9"); },
       .code = "SignatureDoesNotMatch"},
      {.name = "other acl value",
       .spoil = [](ZubVerifyInput& v) { SetHeader(v, "x-zub-acl", "private"); },
       .code = "SignatureDoesNotMatch"},
      {.name = "unsigned x-zub header",
       .spoil = [](ZubVerifyInput& v) { SetHeader(v, "x-zub-meta-a", "1"); },
       .code = "AccessDenied"},
      {.name = "signed header sent twice",
       .spoil =
           [](ZubVerifyInput& v) {
             // Goes in front so that the signed copy stays the later one; a check that looked only
             // at the last copy would still find the signed value and accept the request.
             v.headers.insert(v.headers.begin(), HeaderField{"x-zub-acl", "private"});
           },
       .code = "SignatureDoesNotMatch"},
      {.name = "token for a permanent key",
       .spoil = [](ZubVerifyInput& v) { SetHeader(v, "x-zub-security-token", "t"); },
       .code = "InvalidSecurityToken"},
  };
  for (const auto& c : cases) {
    // Signed anew for every row, since the rows change the keys and the clock as well as the
    // request.
    auto v = Signed({});
    c.spoil(v);
    EXPECT_EQ(Code(v), c.code) << c.name;
  }
}

TEST_F(ZubVerifyTest, RefusesWrongTokensAndUnsignedHost) {
  ZubSignInput temp;
  temp.secret_id = "AKID2";
  temp.secret_key = "secret2";
  EXPECT_EQ(Code(Signed(temp)), "InvalidSecurityToken");  // token missing
  auto wrong = Signed(temp);
  // The secret is the right one and the signature holds, so only the comparison of the token can
  // refuse.
  wrong.headers.push_back(HeaderField{"x-zub-security-token", "token3"});
  EXPECT_EQ(Code(wrong), "InvalidSecurityToken");

  // A signature over everything but the host cannot be moved to another bucket.
  ZubSignInput no_host;
  // A non-empty list stops Signed from adding its default headers, so Host is not signed.
  no_host.headers = {{"x-zub-acl", "public-read"}};
  auto v = Signed(no_host);
  // The request does carry a Host, but the signed header list does not name it. That is refused as
  // a malformed header, not as a wrong signature.
  v.headers.push_back(HeaderField{"Host", "b-1.zub.r.localhost:9"});
  EXPECT_EQ(Code(v), "AuthorizationHeaderMalformed");
}

}  // namespace
}  // namespace kavrel::emulator
