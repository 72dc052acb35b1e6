/*
 * Checks that VerifyRequest accepts properly signed requests and refuses damaged ones with the
 * expected code. GoodRequest builds and signs a request, and Context supplies the keys, clock and
 * host list that match it. The refusal table then spoils one aspect per row, in the request or in
 * the context. Some rows sign again after the change, so that the signature fits and the refusal
 * has to come from the check on that field; others leave the old signature in place.
 */
#include "emulator/verifier.h"

#include <gtest/gtest.h>

#include <functional>

namespace kavrel::emulator {
namespace {

// One second before midnight UTC, so zones ahead of UTC are already on March 2. The scope date row
// and the edge-of-window check both depend on this.
constexpr std::int64_t kNow = 1709337599;  // 2024-03-01 23:59:59 UTC
const Key kPermanent{"AKIDperm", "perm-secret", ""};
// A non-empty token marks the temporary key; GoodRequest sends X-QX-Token only for such a key.
const Key kTemporary{"AKIDtemp", "temp-secret", "session-token-1"};

// Matches the name by exact case and replaces the first hit, otherwise appends. Because of the
// replacement, signing again leaves a single Authorization header.
void SetHeader(RecordedRequest& r, std::string_view name, std::string value) {
  for (auto& h : r.headers) {
    if (h.name == name) {
      h.value = std::move(value);
      return;
    }
  }
  r.headers.push_back(HeaderField{std::string(name), std::move(value)});
}

void RemoveHeader(RecordedRequest& r, std::string_view name) {
  std::erase_if(r.headers, [&](const HeaderField& h) { return h.name == name; });
}

// Signs `r` as the client would, from its current headers and body.
void Sign(RecordedRequest& r, const Key& key) {
  Qx3SignInput in;
  // A missing header is signed as an empty string, so a request can be signed even after a header
  // was removed.
  in.host = r.HeaderValue("Host").value_or("");
  in.content_type = r.HeaderValue("Content-Type").value_or("");
  in.body = r.body;
  in.timestamp = r.HeaderValue("X-QX-Timestamp").value_or("");
  in.secret_id = key.secret_id;
  in.secret_key = key.secret_key;
  // Only the presence of the header selects this mode; its value is not looked at here.
  in.unsigned_payload = r.HeaderValue("X-QX-Content-SHA256").has_value();
  // Action, version, language and token are not among the inputs, so changing those headers leaves
  // a computed signature as it was.
  SetHeader(r, "Authorization", Qx3AuthorizationValue(in));
}

RecordedRequest GoodRequest(const Key& key, std::int64_t timestamp = kNow) {
  RecordedRequest r;
  r.method = "POST";
  r.target = "/";
  r.body = R"({"TaskId":"task-1","FileSystemId":"fs-1"})";
  r.headers = {
      {"Host", "127.0.0.1:8080"},
      {"X-QX-Action", "DescribeDataRepositoryTaskStatus"},
      {"X-QX-Version", "2022-05-19"},
      {"X-QX-Timestamp", std::to_string(timestamp)},
      {"X-QX-RequestClient", "SDK_CPP_1.0.965"},
      {"X-QX-Language", "zh-CN"},
      {"X-QX-Region", "ap-guangzhou"},
      {"Content-Type", "application/json"},
  };
  // The token must be sent along with the temporary key, or the request is refused with
  // AuthFailure.TokenFailure.
  if (!key.token.empty()) SetHeader(r, "X-QX-Token", key.token);
  Sign(r, key);
  return r;
}

VerifyContext Context() {
  VerifyContext c;
  c.keys = {kPermanent, kTemporary};
  c.now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  // Must list the Host that GoodRequest sends, or the good requests would be refused too.
  c.hosts = {"127.0.0.1:8080"};
  return c;
}

TEST(VerifyRequest, AcceptsCorrectlySignedRequests) {
  // The result is an optional refusal, so an empty one means the request was accepted.
  EXPECT_FALSE(VerifyRequest(GoodRequest(kPermanent), Context()));
  EXPECT_FALSE(VerifyRequest(GoodRequest(kTemporary), Context()));

  // Header names are case-insensitive on the wire; the signature is not affected.
  RecordedRequest lower = GoodRequest(kPermanent);
  // Runs after signing and renames Authorization as well, so the verifier has to find every header
  // without regard to case.
  for (auto& h : lower.headers) {
    for (auto& c : h.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_FALSE(VerifyRequest(lower, Context()));

  RecordedRequest unsigned_payload = GoodRequest(kPermanent);
  SetHeader(unsigned_payload, "X-QX-Content-SHA256", "UNSIGNED-PAYLOAD");
  // The first signature covered the body, so the request is signed again in the new mode before
  // the body changes.
  Sign(unsigned_payload, kPermanent);
  unsigned_payload.body = "{}";  // the body is not covered in this mode
  EXPECT_FALSE(VerifyRequest(unsigned_payload, Context()));

  // Exactly at the edge of the five-minute window.
  VerifyContext edge = Context();
  // The clock is now 00:04:59 on March 2 while the request is dated March 1, so the scope date has
  // to be checked against the request's timestamp and not the current day. The expired and future
  // rows below use 301 seconds, one past this edge.
  edge.now += std::chrono::seconds(300);
  EXPECT_FALSE(VerifyRequest(GoodRequest(kPermanent), edge));
}

TEST(VerifyRequest, RefusesEachDefectWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(RecordedRequest&, VerifyContext&)> spoil;
    const char* code;
  };
  // Several rows also fix the order of the checks. Removing Host without signing again breaks the
  // signature too, yet MissingParameter is expected, so presence is checked before the signature.
  const Case cases[] = {
      {.name = "GET",
       .spoil = [](auto& r, auto&) { r.method = "GET"; },
       .code = "UnsupportedOperation"},
      {.name = "path",
       .spoil = [](auto& r, auto&) { r.target = "/v2"; },
       .code = "InvalidParameter"},
      {.name = "no action",
       .spoil = [](auto& r, auto&) { RemoveHeader(r, "X-QX-Action"); },
       .code = "MissingParameter"},
      {.name = "no version",
       .spoil = [](auto& r, auto&) { RemoveHeader(r, "X-QX-Version"); },
       .code = "MissingParameter"},
      {.name = "no timestamp",
       .spoil = [](auto& r, auto&) { RemoveHeader(r, "X-QX-Timestamp"); },
       .code = "MissingParameter"},
      {.name = "no request client",
       .spoil = [](auto& r, auto&) { RemoveHeader(r, "X-QX-RequestClient"); },
       .code = "MissingParameter"},
      {.name = "no language",
       .spoil = [](auto& r, auto&) { RemoveHeader(r, "X-QX-Language"); },
       .code = "MissingParameter"},
      {.name = "no authorization",
       .spoil = [](auto& r, auto&) { RemoveHeader(r, "Authorization"); },
       .code = "MissingParameter"},
      {.name = "no host",
       .spoil = [](auto& r, auto&) { RemoveHeader(r, "Host"); },
       .code = "MissingParameter"},
      {.name = "no content type",
       .spoil = [](auto& r, auto&) { RemoveHeader(r, "Content-Type"); },
       .code = "MissingParameter"},
      {.name = "form content type",
       .spoil =
           [](auto& r, auto&) {
             SetHeader(r, "Content-Type", "application/x-www-form-urlencoded");
             // With a signature that fits the form type, only the content type check is left to
             // refuse.
             Sign(r, kPermanent);
           },
       .code = "InvalidParameter"},
      {.name = "second content type",
       .spoil =
           [](auto& r, auto&) {
             // Pushed directly because SetHeader would replace the existing value instead of
             // adding a duplicate.
             r.headers.push_back({"Content-Type", "text/plain"});
           },
       .code = "InvalidParameter"},
      {.name = "timestamp not decimal",
       .spoil =
           [](auto& r, auto&) {
             SetHeader(r, "X-QX-Timestamp", "2024-03-01T23:59:59Z");
             Sign(r, kPermanent);
           },
       .code = "InvalidParameter"},
      {.name = "other host",
       .spoil =
           [](auto& r, auto&) {
             SetHeader(r, "Host", "127.0.0.1:9090");
             // The signature fits the new host, so the refusal comes from the host missing in the
             // context's list.
             Sign(r, kPermanent);
           },
       .code = "AuthFailure.InvalidHost"},
      {.name = "expired",
       .spoil = [](auto& r, auto&) { r = GoodRequest(kPermanent, kNow - 301); },
       .code = "AuthFailure.SignatureExpire"},
      {.name = "from the future",
       .spoil = [](auto& r, auto&) { r = GoodRequest(kPermanent, kNow + 301); },
       .code = "AuthFailure.SignatureExpire"},
      {.name = "garbled authorization",
       .spoil = [](auto& r, auto&) { SetHeader(r, "Authorization", "Bearer x"); },
       .code = "AuthFailure.InvalidAuthorization"},
      {.name = "other algorithm",
       .spoil =
           [](auto& r, auto&) {
             auto v = *r.HeaderValue("Authorization");
             // Keeps everything from the first space on, so only the algorithm name differs.
             SetHeader(r, "Authorization", "QX3-HMAC-SHA1" + v.substr(v.find(' ')));
           },
       .code = "AuthFailure.InvalidAuthorization"},
      {.name = "scope date is the local next day",
       .spoil =
           [](auto& r, auto&) {
             auto v = *r.HeaderValue("Authorization");
             // The 10 is the length of the date. kNow is still March 1 in UTC, but at UTC+8 it is
             // already March 2, the date a signer using local time would write.
             v.replace(v.find("2024-03-01"), 10, "2024-03-02");
             SetHeader(r, "Authorization", v);
           },
       .code = "AuthFailure.InvalidAuthorization"},
      {.name = "other service",
       .spoil =
           [](auto& r, auto&) {
             auto v = *r.HeaderValue("Authorization");
             // The 7 is the length of "/kavra/". If the scope lacked that text, replace would
             // throw and fail the test.
             v.replace(v.find("/kavra/"), 7, "/zub/");
             SetHeader(r, "Authorization", v);
           },
       .code = "AuthFailure.InvalidAuthorization"},
      {.name = "unknown secret id",
       .spoil =
           [](auto& r, auto&) {
             // The secret is a real one, but no key in the context has this id.
             Sign(r, Key{"AKIDnobody", "perm-secret", ""});
           },
       .code = "AuthFailure.SecretIdNotFound"},
      {.name = "wrong secret key",
       .spoil =
           [](auto& r, auto&) {
             // The id is known, so the lookup succeeds and the signature comparison has to refuse.
             Sign(r, Key{"AKIDperm", "guess", ""});
           },
       .code = "AuthFailure.SignatureFailure"},
      {.name = "tampered signature",
       .spoil =
           [](auto& r, auto&) {
             auto v = *r.HeaderValue("Authorization");
             // Picks a digit that surely differs from the present one: '0' becomes '1' and
             // anything else becomes '0'. Length and format stay valid.
             v.back() = v.back() == '0' ? '1' : '0';
             SetHeader(r, "Authorization", v);
           },
       .code = "AuthFailure.SignatureFailure"},
      {.name = "tampered body",
       .spoil = [](auto& r, auto&) { r.body = R"({"TaskId":"task-2","FileSystemId":"fs-1"})"; },
       .code = "AuthFailure.SignatureFailure"},
      {.name = "signed for another host",
       .spoil =
           [](auto& r, auto& c) {
             c.hosts.push_back("localhost:8080");
             SetHeader(r, "Host", "localhost:8080");
           },
       .code = "AuthFailure.SignatureFailure"},
      {.name = "token for a permanent key",
       .spoil = [](auto& r, auto&) { SetHeader(r, "X-QX-Token", "t"); },
       .code = "AuthFailure.TokenFailure"},
      {.name = "missing token",
       .spoil =
           [](auto& r, auto&) {
             r = GoodRequest(kTemporary);
             // The token is not a signing input, so the signature remains correct and only the
             // token check can refuse.
             RemoveHeader(r, "X-QX-Token");
           },
       .code = "AuthFailure.TokenFailure"},
      {.name = "wrong token",
       .spoil =
           [](auto& r, auto&) {
             r = GoodRequest(kTemporary);
             SetHeader(r, "X-QX-Token", "session-token-2");
           },
       .code = "AuthFailure.TokenFailure"},
      {.name = "other content sha",
       .spoil = [](auto& r, auto&) { SetHeader(r, "X-QX-Content-SHA256", std::string(64, 'a')); },
       .code = "InvalidParameter"},
      {.name = "other version",
       .spoil =
           [](auto& r, auto&) {
             SetHeader(r, "X-QX-Version", "2017-03-12");
             Sign(r, kPermanent);
           },
       .code = "NoSuchVersion"},
      {.name = "unknown action",
       .spoil =
           [](auto& r, auto&) {
             SetHeader(r, "X-QX-Action", "DeleteFileSystem");
             Sign(r, kPermanent);
           },
       .code = "InvalidAction"},
  };
  for (const auto& c : cases) {
    // Every row gets a fresh request and context, so a change such as the extra allowed host does
    // not reach later rows.
    RecordedRequest r = GoodRequest(kPermanent);
    VerifyContext ctx = Context();
    c.spoil(r, ctx);
    const auto refusal = VerifyRequest(r, ctx);
    // Stops the test here, because the lines below dereference the refusal.
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->code, c.code) << c.name << ": " << refusal->message;
    EXPECT_FALSE(refusal->message.empty()) << c.name;
  }
}

TEST(VerifyRequest, MessagesNeverCarryTheSecret) {
  RecordedRequest r = GoodRequest(kPermanent);
  // A known id with a wrong key gets as far as the signature check, where the configured secret is
  // in use and could slip into the message.
  Sign(r, Key{"AKIDperm", "guess", ""});
  const auto refusal = VerifyRequest(r, Context());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message.find("perm-secret"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::emulator
