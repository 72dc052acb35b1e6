/*
 * Writes bytes as a JSON string in one pass from left to right. Each turn of the main loop takes a
 * run of plain ASCII, a whole well-formed UTF-8 sequence, or a single byte to escape. Every branch
 * moves the position forward by at least one, so the loop ends for any input.
 */
#include "platform/json_text.h"

#include <cstddef>
#include <cstdint>

namespace kavrel::platform {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\u00";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

// Length of the well-formed UTF-8 sequence that starts `text` at `at`, or 0
// when the byte there does not start one.
std::size_t WellFormedLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // These bounds apply to the second byte only; later ones may be anything from 0x80 to 0xBF.
  // Leads 0xC0 and 0xC1 match no range below, as they could only begin overlong forms.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // Must come before byte(1) is read. The caller keeps `at` below the size, so the subtraction
  // cannot wrap.
  if (text.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
  out += '"';
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Printable ASCII but the quote and the backslash goes out as one run.
    std::size_t run_end = at;
    while (run_end < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[run_end]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run_end;
    }
    if (run_end > at) {
      out.append(bytes.substr(at, run_end - at));
      at = run_end;
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte >= 0x80) {
      const std::size_t length = WellFormedLength(bytes, at);
      if (length == 0) {
        AppendByteEscape(out, byte);
        ++at;
      } else {
        out.append(bytes.substr(at, length));
        at += length;
      }
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          AppendByteEscape(out, byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++at;
  }
  out += '"';
}

}  // namespace kavrel::platform
