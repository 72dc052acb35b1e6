/*
 * Pins how header names are rewritten and which bytes they may hold: CanonicalHeaderName
 * capitalises each dash-separated part and lower-cases the rest, but hands back a name that is not
 * a token unchanged.
 */
#include <gtest/gtest.h>

#include "platform/http.h"

namespace kavrel::platform {
namespace {

TEST(HeaderName, CanonicalCapitalisation) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {.in = "x-zub-acl", .out = "X-Zub-Acl"},
      {.in = "CONTENT-MD5", .out = "Content-Md5"},
      {.in = "x-zub-server-side-encryption-customer-key-MD5",
       .out = "X-Zub-Server-Side-Encryption-Customer-Key-Md5"},
      {.in = "X-Idempotency-Key", .out = "X-Idempotency-Key"},
      {.in = "x--a1b", .out = "X--A1b"},
      // Not a token: unchanged, so validation names what the caller gave.
      {.in = "bad name", .out = "bad name"},
      {.in = "x-a:b", .out = "x-a:b"},
      {.in = "", .out = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderName(c.in), c.out);
  }
}

TEST(HeaderName, TokenBytes) {
  EXPECT_TRUE(IsHeaderToken("!#$%&'*+-.^_`|~09AZaz"));
  // An empty name is no token either, and "caf\xc3\xa9" fails on its two bytes above 0x7f, valid
  // UTF-8 or not.
  for (const char* bad : {"", "a b", "a:b", "a\r", "caf\xc3\xa9", "(x)"}) {
    EXPECT_FALSE(IsHeaderToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace kavrel::platform
