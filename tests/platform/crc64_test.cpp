/*
 * Checks the CRC-64 against a known answer, and that hashing in pieces, or again after Reset,
 * gives the same value as one call.
 */
#include "platform/crc64.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::platform {
namespace {

TEST(Crc64, KnownAnswers) {
  EXPECT_EQ(Crc64(0, ""), 0u);
  EXPECT_EQ(Crc64(0, "123456789"), 0x995DC9BBDF1939FAull);
}

TEST(Crc64, StreamingEqualsOneShotAtEverySplit) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  const std::uint64_t whole = Crc64(0, data);
  // Cuts at 0 and 300 make one of the two updates empty, which must not change the value.
  for (std::size_t cut : {0u, 1u, 7u, 8u, 64u, 255u, 299u, 300u}) {
    Crc64Hash h;
    h.Update(std::string_view(data).substr(0, cut));
    h.Update(std::string_view(data).substr(cut));
    EXPECT_EQ(h.Value(), whole) << "split at " << cut;
  }
  Crc64Hash h;
  h.Update(data);
  h.Reset();
  h.Update("123456789");
  EXPECT_EQ(h.Value(), 0x995DC9BBDF1939FAull);
}

}  // namespace
}  // namespace kavrel::platform
