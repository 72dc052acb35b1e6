/*
 * Checks request signing against fixed answers, so a change of one byte in what gets signed makes
 * a test fail. The SignQX3 tests start from one known request, change a few fields and sign again,
 * and they compare the intermediate texts as well as the result, which shows at which stage a
 * difference began. The SignV1 test works on a parameter map that the call itself extends with its
 * results.
 */
#include "common/sign.h"

#include <gtest/gtest.h>

namespace kavrel::common {
namespace {

// Expected values computed outside this code base with openssl dgst.
constexpr const char* kBody = R"({"TaskId":"t-1","FileSystemId":"fs-1"})";
// The three digests form a chain: this one ends the canonical request, kCanonicalHash ends the
// string to sign, and kSignature ends the authorization text. After a change to kBody or
// KnownInput, the later ones must be computed again too.
constexpr const char* kBodyHash =
    "d5258ac8b4a58d3f9c0a0a2c1e1d81daf249e15cf19787174a41b0b2e907197d";
constexpr const char* kCanonicalHash =
    "068a8a0678b439e238af6aff27885632ec6d716b8e20a729228519d64e3b3c3a";
constexpr const char* kSignature =
    "61f3c63c6bb7191696987ff2ae2941a2ccbac3c6202518efb685bb2eb1da2d78";

SignInput KnownInput() {
  SignInput in;
  in.method = "POST";
  in.content_type = "application/json";
  in.host = "kavra.api.norvale.example";
  in.payload = kBody;
  in.timestamp = "1700000000";
  in.service = "kavra";
  in.secret_id = "AKIDEXAMPLE";
  in.secret_key = "secretKeyExample";
  return in;
}

TEST(SignQX3, KnownAnswer) {
  Signature sig = SignQX3(KnownInput());
  EXPECT_EQ(
      sig.canonical_request,
      std::string("POST\n/\n\ncontent-type:application/json\nhost:kavra.api.norvale.example\n\n"
                  "content-type;host\n") +
          kBodyHash);
  EXPECT_EQ(
      sig.string_to_sign,
      std::string("QX3-HMAC-SHA256\n1700000000\n2023-11-14/kavra/qx3_request\n") + kCanonicalHash);
  EXPECT_EQ(sig.authorization,
            std::string("QX3-HMAC-SHA256 Credential=AKIDEXAMPLE/2023-11-14/kavra/qx3_request, "
                        "SignedHeaders=content-type;host, Signature=") +
                kSignature);
  // The header names the key id but must not carry the secret key.
  EXPECT_EQ(sig.authorization.find("secretKeyExample"), std::string::npos);
}

TEST(SignQX3, UnsignedPayloadIgnoresBody) {
  // Both inputs differ only in the body, so equal signatures show that the body took no part.
  SignInput a = KnownInput();
  a.unsigned_payload = true;
  SignInput b = a;
  b.payload = "{}";
  Signature sa = SignQX3(a);
  EXPECT_EQ(sa.signature, SignQX3(b).signature);
  EXPECT_NE(sa.signature, kSignature);
  // sha256("UNSIGNED-PAYLOAD")
  EXPECT_TRUE(sa.canonical_request.ends_with(
      "\n438d4109ef0d676b8c2c7ed13cdfcb418e494d53b843d4634ce3b1085f07bb96"));
}

TEST(SignQX3, ScopeDateIsUtcDayOfTimestamp) {
  setenv("TZ", "Asia/Tokyo", 1);  // already the next day there
  tzset();
  SignInput in = KnownInput();
  in.timestamp = "1700006399";  // 2023-11-14 23:59:59 UTC
  EXPECT_EQ(SignQX3(in).credential_scope, "2023-11-14/kavra/qx3_request");
  // 86400 seconds are exactly one day, so this is the first second of the second day.
  in.timestamp = "86400";
  EXPECT_EQ(UtcDateOfTimestamp(in.timestamp), "1970-01-02");
  unsetenv("TZ");
  tzset();
}

TEST(SignQX3, GetCarriesQueryAndHeadersUntouched) {
  SignInput in = KnownInput();
  in.method = "GET";
  // The plus sign, the capitals and the trailing space below must reach the canonical request
  // without encoding, lowercasing or trimming.
  in.canonical_query = "A=1&B=x+y";
  in.content_type = "Application/X-Www-Form-Urlencoded ";
  in.payload = "";
  Signature sig = SignQX3(in);
  EXPECT_TRUE(sig.canonical_request.starts_with(
      "GET\n/\nA=1&B=x+y\ncontent-type:Application/X-Www-Form-Urlencoded \nhost:"));
}

TEST(SignV1, StringToSignAndSignature) {
  http::StringMap none;
  EXPECT_EQ(SignV1StringToSign("POST", "h.example", "/", none), "POSTh.example/");

  // The map already holds a Signature, which the call must overwrite.
  http::StringMap params = {
      {"Action", "X"}, {"Nonce", "1"}, {"Timestamp", "2"}, {"Signature", "old"}};
  SignV1(params, "POST", "kavra.api.norvale.example", "/", "HmacSHA1", "AKID", "secret", "");
  EXPECT_EQ(params["SignatureMethod"], "HmacSHA1");
  // An empty token adds no parameter at all, rather than an empty one.
  EXPECT_EQ(params.count("Token"), 0u);
  EXPECT_EQ(params["Signature"], "rUZyfRxshiSxhhmJtTMn8QO+dIA=");

  http::StringMap p2 = {{"Action", "X"}, {"Nonce", "1"}, {"Timestamp", "2"}};
  SignV1(p2, "GET", "kavra.api.norvale.example", "/", "HmacSHA256", "AKID", "secret", "tok");
  EXPECT_EQ(p2["Token"], "tok");
  EXPECT_EQ(p2["Signature"], "H3ighXSBnIijbvKa5GjIuM0rhTwWDanKNGxZy4xtrRI=");
}

}  // namespace
}  // namespace kavrel::common
