// The service side of the object storage "Authorization" header (HMAC-SHA1
// over a canonical text of method, decoded path, query parameters and a set of
// headers). Written on its own from the service's description, without the
// client's signer, so a mistake in one is not mirrored in the other. Every step
// is a pure function so tests can pin the intermediate texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::emulator {

// Percent-encoding that leaves only A-Z a-z 0-9 - _ . ~ unencoded; every other
// byte becomes "%XX" with upper-case hex digits.
std::string ZubStrictEncode(std::string_view text);
// Decodes "%XX" escapes; with `plus_is_space` also "+" as a space (query
// components). nullopt on a malformed escape.
std::optional<std::string> ZubPercentDecode(std::string_view text, bool plus_is_space);

// The query of a request target split into decoded (name, value) pairs in
// order; a parameter without "=" has the empty value. nullopt on a malformed
// escape.
std::optional<std::vector<std::pair<std::string, std::string>>> ZubParseQuery(std::string_view query);

// One name/value pair of the canonical texts (name already lower-case and
// encoded, value as received).
using ZubPair = std::pair<std::string, std::string>;

// "name=encoded(value)" pairs joined by "&": names in byte order, the values of
// one name in byte order of their unencoded text.
std::string ZubCanonicalPairs(std::vector<ZubPair> pairs);
// The names of `pairs`, one per pair, in byte order, joined by ";".
std::string ZubNameList(const std::vector<ZubPair>& pairs);

// "<method lower>\n<decoded path>\n<params>\n<headers>\n".
std::string ZubFormatText(std::string_view method, std::string_view decoded_path,
                          std::string_view params, std::string_view headers);
// "sha1\n<key time>\n<hex sha1 of format text>\n".
std::string ZubStringToSign(std::string_view key_time, std::string_view format_text);
// Lower-case hex HMAC-SHA1 of `message` under `key`.
std::string ZubHmacSha1Hex(std::string_view key, std::string_view message);
// hex(HMAC-SHA1(hex(HMAC-SHA1(secret, key_time)), string_to_sign)).
std::string ZubSignature(std::string_view secret_key, std::string_view key_time,
                         std::string_view string_to_sign);

// The seven fields of an "Authorization" value
// "j-sign-algorithm=sha1&j-ak=..&j-sign-time=..&j-key-time=..&j-header-list=..&j-url-param-list=..&j-signature=..".
struct ZubAuthorization {
  std::string algorithm;
  std::string access_key;
  std::string sign_time;
  std::string key_time;
  std::string header_list;
  std::string param_list;
  std::string signature;
};
// nullopt when a field is missing, repeated or unknown.
std::optional<ZubAuthorization> ParseZubAuthorization(std::string_view value);
std::string FormatZubAuthorization(const ZubAuthorization& a);

// "start;end" in decimal seconds; nullopt when malformed or end < start.
std::optional<std::pair<std::int64_t, std::int64_t>> ParseZubTimeWindow(std::string_view text);

// A request as the signer sees it, for tests and tools that talk to the
// emulator without the real client.
struct ZubSignInput {
  std::string method;
  std::string target;  // path (percent-encoded key) and query, as sent
  // Headers as sent; those in the signed set (see IsZubSignedHeader) are signed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string secret_id;
  std::string secret_key;
  std::int64_t start = 0;  // seconds since the epoch
  std::int64_t expire = 3600;
};
// True for the header names (any case) the client signs when present.
bool IsZubSignedHeader(std::string_view name);
// The "Authorization" value for `in`; nullopt when the target cannot be decoded.
std::optional<std::string> ZubAuthorizationValue(const ZubSignInput& in);

}  // namespace kavrel::emulator
