#include "platform/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "support/zlib_compress.h"

namespace kavrel::platform {
namespace {

std::string Deflate(std::string_view data, int window_bits) {
  return testing_support::ZlibCompress(data, window_bits, Z_BEST_COMPRESSION);
}

TEST(Compress, GzipAndRawDeflateRoundTrip) {
  std::string big(300000, 'x');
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
  EXPECT_EQ(CheckGzipHeader("\x1f\x8b").error().Message(), "unexpected EOF");
  EXPECT_EQ(CheckGzipHeader("{\"Response\":{}}").error().Message(), "gzip: invalid header");
  std::string gz = Deflate("hello world, hello world", 16 + MAX_WBITS);
  EXPECT_EQ(GunzipAll(gz.substr(0, gz.size() - 6)).error().Message(), "unexpected EOF");
  std::string corrupt = gz;
  corrupt[12] = static_cast<char>(0xff);
  corrupt[13] = static_cast<char>(0xff);
  EXPECT_FALSE(GunzipAll(corrupt).ok());
  EXPECT_FALSE(InflateRaw("").ok());
  // A zlib-wrapped stream is not raw deflate.
  EXPECT_FALSE(InflateRaw(Deflate("abc", MAX_WBITS)).ok());
}

}  // namespace
}  // namespace kavrel::platform
