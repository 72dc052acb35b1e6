/*
 * Checks QX3-HMAC-SHA256 request signing and the parsing of the authorization value it produces.
 * The known-answer test follows the data step by step: the body hash goes into the canonical
 * request, that request's hash goes into the string to sign, and a key derived from secret, date
 * and service signs it. The same inputs then go through Qx3AuthorizationValue in one call, which
 * must end in the same signature. The remaining tests cover unsigned payloads, the
 * timestamp-to-date rule and the shapes the parser accepts.
 */
#include "emulator/signature.h"

#include <gtest/gtest.h>

namespace kavrel::emulator {
namespace {

// Pinned with the openssl command line, independently of this code:
//   printf '%s' "$BODY" | openssl dgst -sha256
//   printf '%s' 2019-02-25 | openssl dgst -sha256 -hmac "QX3$SECRET"
//   ... -mac HMAC -macopt hexkey:<previous> for "kavra", "qx3_request" and the string to sign.
constexpr const char* kSecretId = "AKQXu4ujftB4fLGJOee93XAohUXv9MFCBPQF";
constexpr const char* kSecretKey = "Gu4r6hREGApq02yv19foEAPJ2RIWQRRG";
constexpr const char* kBody = R"({"TaskId":"task-00000001","FileSystemId":"kfs-3xr6oj2w"})";
// This is 16:44:25 UTC on 2019-02-25. At UTC+8 it is already the 26th, so a conversion using local
// time there would fail the date check.
constexpr const char* kTimestamp = "1551113065";
constexpr const char* kHost = "127.0.0.1:8080";
constexpr const char* kBodyHash = "2858513f4bc717c11d4dc17bed0841cb8183ebd0513a2536f06b0623f5156e53";
constexpr const char* kCanonicalHash =
    "23940f29d0fce10abdf0e52f59ae88ad1f662a2a181bb888fb0b47d3786fb2c1";
// Depends only on kSecretKey, the date and the service. Changing kBody or kHost leaves it valid
// but invalidates kCanonicalHash and kSignature.
constexpr const char* kSigningKeyHex =
    "6bba7bd66edecd6b4de6c801c72d1acf217b81f4314577061af5b6bb33bef6db";
constexpr const char* kSignature = "9c79aed351da64da789fea8eeb26236d73e687cf2a0a4500c8c7cf71c9d9e831";

TEST(Qx3Signature, KnownAnswerEveryStep) {
  EXPECT_EQ(Sha256Hex(kBody), kBodyHash);

  const std::string canonical =
      Qx3CanonicalRequest("POST", "", "application/json", kHost, kBodyHash);
  // The header lines end with their own newline and a blank line follows, hence the two newlines
  // before the signed header names. The body hash comes last with no newline after it.
  EXPECT_EQ(canonical, std::string("POST\n/\n\ncontent-type:application/json\nhost:127.0.0.1:8080\n\n"
                                   "content-type;host\n") +
                           kBodyHash);
  EXPECT_EQ(Sha256Hex(canonical), kCanonicalHash);

  // Fatal on mismatch, because the steps below use this date as a literal.
  ASSERT_EQ(UtcDateOfTimestamp(kTimestamp), "2019-02-25");
  const std::string scope = Qx3CredentialScope("2019-02-25", "kavra");
  EXPECT_EQ(scope, "2019-02-25/kavra/qx3_request");
  const std::string to_sign = Qx3StringToSign(kTimestamp, scope, canonical);
  EXPECT_EQ(to_sign, std::string("QX3-HMAC-SHA256\n1551113065\n2019-02-25/kavra/qx3_request\n") +
                         kCanonicalHash);

  // The key is raw bytes, hex-encoded only for the comparison; Qx3Signature takes it unencoded.
  const std::string key = Qx3SigningKey(kSecretKey, "2019-02-25", "kavra");
  EXPECT_EQ(HexEncode(key), kSigningKeyHex);
  EXPECT_EQ(Qx3Signature(key, to_sign), kSignature);

  // Service and content type are left at their defaults, which must match the "kavra" and
  // "application/json" passed explicitly above for the signature to agree.
  Qx3SignInput in;
  in.host = kHost;
  in.body = kBody;
  in.timestamp = kTimestamp;
  in.secret_id = kSecretId;
  in.secret_key = kSecretKey;
  EXPECT_EQ(Qx3AuthorizationValue(in),
            std::string("QX3-HMAC-SHA256 Credential=AKOOs5vwjtH2tPLARyw19JCydYKf9OATHPWV/9369-79-73/"
                        "kavra/qx3_request, SignedHeaders=content-type;host, Signature=") +
                kSignature);
}

TEST(Qx3Signature, UnsignedPayloadIgnoresTheBody) {
  Qx3SignInput in;
  in.host = kHost;
  in.timestamp = kTimestamp;
  in.secret_id = kSecretId;
  in.secret_key = kSecretKey;
  in.unsigned_payload = true;
  in.body = "{}";
  const std::string a = Qx3AuthorizationValue(in);
  in.body = R"({"TaskId":"x"})";
  EXPECT_EQ(Qx3AuthorizationValue(in), a);
  // The body stays as it was for the previous check, so the flag alone must change the result.
  in.unsigned_payload = false;
  EXPECT_NE(Qx3AuthorizationValue(in), a);
}

TEST(Qx3Signature, DateFollowsUtc) {
  struct Case {
    const char* timestamp;
    std::optional<std::string> date;
  };
  // 1709337600 is 19784 * 86400, so that row and the one before it lie on either side of a UTC
  // midnight. Signs, spaces, fractions, letters and empty text must give no date.
  const Case cases[] = {
      {.timestamp = "0", .date = "1970-01-01"},
      {.timestamp = "86400", .date = "1970-01-02"},
      {.timestamp = "1709337599", .date = "2024-03-01"},  // 23:59:59 UTC
      {.timestamp = "1709337600", .date = "2024-03-02"},
      {.timestamp = "", .date = std::nullopt},
      {.timestamp = "-1", .date = std::nullopt},
      {.timestamp = "12a", .date = std::nullopt},
      {.timestamp = " 12", .date = std::nullopt},
      {.timestamp = "1.5", .date = std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UtcDateOfTimestamp(c.timestamp), c.date) << c.timestamp;
  }
}

TEST(Qx3Authorization, ParsesTheClientLayout) {
  const auto auth = ParseQx3Authorization(
      "QX3-HMAC-SHA256 Credential=AKID1/2024-03-01/kavra/qx3_request, "
      "SignedHeaders=content-type;host, Signature=abc");
  // Stops the test here on failure, since the lines below dereference the optional.
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->algorithm, "QX3-HMAC-SHA256");
  EXPECT_EQ(auth->secret_id, "AKID1");
  EXPECT_EQ(auth->date, "2024-03-01");
  EXPECT_EQ(auth->service, "kavra");
  EXPECT_EQ(auth->terminator, "qx3_request");
  EXPECT_EQ(auth->signed_headers, "content-type;host");
  EXPECT_EQ(auth->signature, "abc");
}

TEST(Qx3Authorization, RefusesOtherShapes) {
  // The credential needs exactly four parts, so both three and five are refused. An empty id or
  // signature is refused too, as are commas without a following space.
  const char* bad[] = {
      "",
      "QX3-HMAC-SHA256",
      "QX3-HMAC-SHA256 Credential=AKID1/2024-03-01/kavra/qx3_request",
      "QX3-HMAC-SHA256 Credential=AKID1/2024-03-01/kavra, SignedHeaders=content-type;host, Signature=a",
      "QX3-HMAC-SHA256 Credential=AKID1/2024-03-01/kavra/qx3_request/x, SignedHeaders=h, Signature=a",
      "QX3-HMAC-SHA256 Credential=/2024-03-01/kavra/qx3_request, SignedHeaders=h, Signature=a",
      "QX3-HMAC-SHA256 Credential=AKID1/2024-03-01/kavra/qx3_request, SignedHeaders=h, Signature=",
      "QX3-HMAC-SHA256 Credential=AKID1/2024-03-01/kavra/qx3_request,SignedHeaders=h,Signature=a",
  };
  for (const char* value : bad) EXPECT_FALSE(ParseQx3Authorization(value)) << value;
}

}  // namespace
}  // namespace kavrel::emulator
