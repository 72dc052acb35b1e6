// Text forms shared by the text and JSON encoders.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "log/buffer.h"
#include "log/clock.h"
#include "log/entry.h"

namespace kavrel::log {

// 2023/03/01 10:20:30.456 +08:00 — always 30 bytes for years 0..9999;
// milliseconds are cut, not rounded.
inline constexpr size_t kTimeTextSize = 30;
void AppendTimeText(Buffer& buf, const Timestamp& t);

// The compact duration form: 1.5s, 2m0s, 150ms, 1µs, 0s, 1h0m0s.
void AppendDurationText(Buffer& buf, std::chrono::nanoseconds d);

// Shortest text that reads back to the same value at the given precision
// (32 or 64 bits), never in exponent form; NaN, +Inf, -Inf.
void AppendFloatText(Buffer& buf, double v, int bits);

// getCallerString: the file's base name reduced to [A-Za-z0-9._-], ":", line;
// "<unknown>" when the caller is not defined.
void AppendCallerText(Buffer& buf, const Caller& caller);
std::string GetCallerString(const Caller& caller);

// Standard base64 with "=" fill.
void AppendBase64(Buffer& buf, std::string_view bytes);

// Decodes one UTF-8 sequence at p (n bytes available). Returns its length, or
// 0 when the bytes there are not a valid, complete, shortest-form sequence.
size_t DecodeUtf8(const unsigned char* p, size_t n);

// The inside of a double-quoted string: backslash escapes for the quote, the
// backslash and control bytes, \ufffd for each byte of invalid UTF-8.
void AppendEscaped(Buffer& buf, std::string_view s);

}  // namespace kavrel::log
