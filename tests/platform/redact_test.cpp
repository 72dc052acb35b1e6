// Scrubbing the run's secrets and signature values out of texts.
#include "platform/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::platform {
namespace {

constexpr const char* kSecretKey = "skSECRETkey0123456789";
constexpr const char* kToken = "tokenTOKENtoken42";
// Sixty-four hex digits, since 'a' is itself one. Neither this value nor kZubSignature is ever
// added to a Redactor here, so only the "signature=" mark in front can get them masked.
const std::string kApiSignature(64, 'a');
const std::string kZubSignature = "0123456789abcdef0123456789abcdef01234567";

void AddSecrets(Redactor& r) {
  r.AddSecret(kSecretKey);
  r.AddSecret(kToken);
}

TEST(RedactorTest, MasksSecretsAndSignatureValues) {
  Redactor r;
  AddSecrets(r);
  struct Case {
    const char* name;
    std::string text;
    std::string scrubbed;
  };
  // Neighbouring secrets each leave a mask of their own: the key followed directly by the token
  // gives "******", three asterisks apiece. The last row shows that the mark alone is not enough:
  // six hex digits after it pass through, while runs of 40 and 64 are masked.
  const Case cases[] = {
      {.name = "no secret",
       .text = "AccessDenied: no such key",
       .scrubbed = "AccessDenied: no such key"},
      {.name = "every occurrence",
       .text = std::string("a ") + kSecretKey + " b " + kSecretKey + kToken,
       .scrubbed = "a *** b ******"},
      {.name = "cloud API Authorization",
       .text = "QX3-HMAC-SHA256 Credential=AKID/2024-01-01/kavra/qx3_request, "
               "SignedHeaders=content-type;host, Signature=" +
               kApiSignature + " refused",
       .scrubbed = "QX3-HMAC-SHA256 Credential=AKID/2024-01-01/kavra/qx3_request, "
                   "SignedHeaders=content-type;host, Signature=*** refused"},
      {.name = "storage Authorization",
       .text = "j-sign-algorithm=sha1&j-ak=AKID&j-signature=" + kZubSignature,
       .scrubbed = "j-sign-algorithm=sha1&j-ak=AKID&j-signature=***"},
      {.name = "upper case mark",
       .text = "SIGNATURE=" + kZubSignature,
       .scrubbed = "SIGNATURE=***"},
      {.name = "short hex after the mark is no signature",
       .text = "signature=abc123",
       .scrubbed = "signature=abc123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.Scrub(c.text), c.scrubbed);
  }
}

TEST(RedactorTest, SecretHoldingAnotherIsMaskedWhole) {
  Redactor r;
  // With the inner secret added first, masking in order of addition would give "x outer-***-end y
  // ***" and leave the ends of the outer secret readable.
  r.AddSecret("inner-secret");
  r.AddSecret("outer-inner-secret-end");
  EXPECT_EQ(r.Scrub("x outer-inner-secret-end y inner-secret"), "x *** y ***");
}

TEST(RedactorTest, EscapedFormsAreMaskedToo) {
  Redactor r;
  // The secret holds a quote, a backslash and a line feed. The logged form escapes each with a
  // backslash, so a search for the raw bytes alone would miss it.
  r.AddSecret("se\"cr\\et\nkey");
  EXPECT_EQ(r.Scrub("raw se\"cr\\et\nkey, logged se\\\"cr\\\\et\\nkey"), "raw ***, logged ***");
}

TEST(RedactorTest, LatestSignaturesAreMaskedByValue) {
  Redactor r;
  const auto signature = [](std::size_t i) { return "sig" + std::to_string(1000000 + i); };
  // The bound is inclusive, so one signature more than the ring keeps is added: signature(0) is
  // pushed out and signature(1) becomes the oldest one kept.
  for (std::size_t i = 0; i <= Redactor::kKeptSignatures; ++i) r.AddSignature(signature(i));
  // The oldest has left the ring; after "signature=" it is masked all the same.
  EXPECT_EQ(r.Scrub("bare " + signature(0)), "bare " + signature(0));
  EXPECT_EQ(r.Scrub("bare " + signature(1) + ", newest " + signature(Redactor::kKeptSignatures)),
            "bare ***, newest ***");
  EXPECT_EQ(r.Scrub("Signature=" + kApiSignature), "Signature=***");
}

TEST(RedactorTest, ShortSecretsAreNotMasked) {
  Redactor r;
  // An empty secret would match at every position of a text if it were searched for.
  r.AddSecret("");
  r.AddSecret("abc");
  EXPECT_EQ(r.Scrub("abc and more"), "abc and more");
}

TEST(RedactorTest, TextMadeOfEchoesIsScrubbedWhole) {
  Redactor r;
  AddSecrets(r);
  std::string flood;
  // The token has 17 characters, so 3.4 million go in; the exact size expected below means one
  // mask per echo, with neighbours not merged.
  for (int i = 0; i < 200000; ++i) flood += kToken;
  const std::string scrubbed = r.Scrub(flood);
  EXPECT_EQ(scrubbed.size(), 200000u * Redactor::kMask.size());
  EXPECT_EQ(scrubbed.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace kavrel::platform
