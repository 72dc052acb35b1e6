/*
 * Checks the hashes and HMACs against published answers in hex, the streaming Hasher against
 * itself with different chunking, and the random source for length and variation. Finish both
 * returns the digest and resets the Hasher, so one object can hash several messages in turn.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include "platform/encoding.h"

namespace kavrel::platform {
namespace {

// Known answers from FIPS 180 / RFC 4231 / RFC 2202 / RFC 1321 and openssl dgst.
TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha1("key", "The quick brown fox jumps over the lazy dog")),
            "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
  // An empty key is accepted and still gives a digest of full length.
  EXPECT_EQ(HmacSha256("", "x").size(), 32u);
}

TEST(Crypto, StreamingEqualsOneShot) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  for (auto alg : {HashAlgorithm::kSha256, HashAlgorithm::kSha1, HashAlgorithm::kMd5}) {
    Hasher h(alg);
    // 777 is not a multiple of the 64-byte block these hashes use, so updates keep leaving a
    // partial block for the next one; the last piece has only 544 bytes.
    for (std::size_t off = 0; off < data.size(); off += 777)
      h.Update(std::string_view(data).substr(off, 777));
    std::string streamed = h.Finish();
    Hasher whole(alg);
    whole.Update(data);
    EXPECT_EQ(streamed, whole.Finish());
    // Finish starts over.
    h.Update("abc");
    // If anything of the first message were left in h, its digest would differ from this new
    // object's.
    Hasher fresh(alg);
    fresh.Update("abc");
    EXPECT_EQ(h.Finish(), fresh.Finish());
  }
}

TEST(Crypto, SecureRandom) {
  auto a = SecureRandomBytes(16);
  auto b = SecureRandomBytes(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 16u);
  // Two equal draws of 16 random bytes are too unlikely to make this test flaky.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kavrel::platform
