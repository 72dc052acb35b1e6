/*
 * Checks the gzip and raw deflate decoders on data compressed in the test by zlib. Deflate picks
 * the container through its window bits, and the decoders must return the original bytes, or an
 * error for input that is cut short, damaged or in another container. The last test covers the cap
 * on decoded size, which applies to the total output and not to the size of the input.
 */
#include "platform/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "support/zlib_compress.h"

namespace kavrel::platform {
namespace {

// Follows zlib's convention: 16 + MAX_WBITS writes a gzip stream, -MAX_WBITS raw deflate, and
// plain MAX_WBITS a zlib-wrapped stream.
std::string Deflate(std::string_view data, int window_bits) {
  return testing_support::ZlibCompress(data, window_bits, Z_BEST_COMPRESSION);
}

TEST(Compress, GzipAndRawDeflateRoundTrip) {
  std::string big(300000, 'x');
  // Every seventh byte becomes a varying letter, so the data is not one long run.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  for (const std::string& data : {std::string(), std::string("{\"a\":1}"), big}) {
    auto gz = GunzipAll(Deflate(data, 16 + MAX_WBITS));
    ASSERT_TRUE(gz.ok()) << gz.error().Message();
    EXPECT_EQ(*gz, data);
    auto raw = InflateRaw(Deflate(data, -MAX_WBITS));
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    EXPECT_EQ(*raw, data);
  }
  // Concatenated gzip members decode as one stream.
  auto two = GunzipAll(Deflate("ab", 16 + MAX_WBITS) + Deflate("cd", 16 + MAX_WBITS));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, "abcd");
}

TEST(Compress, Failures) {
  EXPECT_EQ(CheckGzipHeader("").error().Message(), "EOF");
  // The two magic bytes are right but the header stops there, which is reported differently from
  // no input at all.
  EXPECT_EQ(CheckGzipHeader("\x1f\x8b").error().Message(), "unexpected EOF");
  EXPECT_EQ(CheckGzipHeader("{\"Response\":{}}").error().Message(), "gzip: invalid header");
  std::string gz = Deflate("hello world, hello world", 16 + MAX_WBITS);
  // A gzip member ends in an eight-byte trailer. Cutting six bytes leaves the compressed data
  // whole, so this shows that a partial trailer is refused too.
  EXPECT_EQ(GunzipAll(gz.substr(0, gz.size() - 6)).error().Message(), "unexpected EOF");
  std::string corrupt = gz;
  // The fixed gzip header takes ten bytes, so offsets 12 and 13 lie in the compressed data.
  corrupt[12] = static_cast<char>(0xff);
  corrupt[13] = static_cast<char>(0xff);
  EXPECT_FALSE(GunzipAll(corrupt).ok());
  EXPECT_FALSE(InflateRaw("").ok());
  // A zlib-wrapped stream is not raw deflate.
  EXPECT_FALSE(InflateRaw(Deflate("abc", MAX_WBITS)).ok());
}

TEST(Compress, DecodedSizeIsBounded) {
  // 8 MiB of zeros compress to a few kilobytes: a small bomb.
  const std::size_t limit = 1 << 20;
  const std::string zeros(8 << 20, '\0');
  const std::string exact(limit, 'z');
  struct {
    const char* name;
    // A function pointer carries no default arguments, so each call through it passes the limit.
    Result<std::string> (*decode)(std::string_view, std::size_t);
    int window_bits;
    const char* prefix;
  } cases[] = {
      {.name = "gzip", .decode = GunzipAll, .window_bits = 16 + MAX_WBITS, .prefix = "gzip: "},
      {.name = "raw deflate", .decode = InflateRaw, .window_bits = -MAX_WBITS, .prefix = "flate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bomb = Deflate(zeros, c.window_bits);
    // The input itself is far below the limit, so the refusal can only come from the decoded size.
    ASSERT_LT(bomb.size(), 64u * 1024);
    auto r = c.decode(bomb, limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              std::string(c.prefix) + "decoded body exceeds the limit of 1048576 bytes");
    // Exactly the limit is fine; the default limit takes the whole bomb.
    auto at_limit = c.decode(Deflate(exact, c.window_bits), limit);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().Message();
    EXPECT_EQ(*at_limit, exact);
    EXPECT_EQ(c.decode(bomb, kDefaultMaxDecodedBytes)->size(), zeros.size());
  }
  // Concatenated gzip members count together.
  const std::string half(limit / 2 + 1, 'h');
  // Each member decodes to 524289 bytes, which is within the limit alone; together they make
  // 1048578, two bytes over.
  const std::string two = Deflate(half, 16 + MAX_WBITS) + Deflate(half, 16 + MAX_WBITS);
  EXPECT_FALSE(GunzipAll(two, limit).ok());
}

}  // namespace
}  // namespace kavrel::platform
