/*
 * Turns timestamps, durations, floats, caller positions, raw bytes and strings into the text that
 * goes into a log line. The functions that take a Buffer append to it and keep nothing between
 * calls, so they can be called one after another to build up a line. Times, durations and floats
 * are laid out in a local array first and appended in one piece; durations are filled from the end
 * backwards, because their digits come out lowest first. AppendEscaped relies on DecodeUtf8 to
 * tell which bytes above ASCII may pass unchanged.
 */
#include "log/format.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kavrel::log {
namespace {

// Writes the fraction v / 10^prec into the tail of out, dropping trailing
// zeros (and the point when nothing is left); returns the new start and the
// integer part.
size_t FormatFraction(char* out, size_t w, uint64_t& v, int prec) {
  // Turns true at the first non-zero digit from the right and stays true, so only trailing zeros
  // are dropped. With v = 1050 and prec = 3 the text is ".05" and v is left at 1. With prec = 0
  // nothing is written.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) out[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) out[--w] = '.';
  return w;
}

size_t FormatInteger(char* out, size_t w, uint64_t v) {
  // Zero needs its own branch, since the loop below would write no digit for it.
  if (v == 0) {
    out[--w] = '0';
    return w;
  }
  while (v > 0) {
    out[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

void AppendTimeText(Buffer& buf, const Timestamp& t) {
  using namespace std::chrono;
  const auto local = t.local();
  // Floor and not truncation: before 1970 the count is negative, and rounding towards zero would
  // pick the wrong day and a negative time of day. One millisecond before the epoch, at offset 0,
  // is 23:59:59.999 on the day before.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const auto since_midnight = local - day;
  const auto ms_total = duration_cast<milliseconds>(since_midnight).count();
  const auto hour = static_cast<unsigned>(ms_total / 3600000);
  const auto minute = static_cast<unsigned>(ms_total / 60000 % 60);
  const auto second = static_cast<unsigned>(ms_total / 1000 % 60);
  const auto ms = static_cast<unsigned>(ms_total % 1000);
  const auto y = static_cast<unsigned>(static_cast<int>(ymd.year()));

  char out[kTimeTextSize];
  auto put2 = [&](size_t at, unsigned v) {
    out[at] = static_cast<char>('0' + v / 10 % 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  put2(0, y / 100);
  put2(2, y % 100);
  out[4] = '/';
  put2(5, static_cast<unsigned>(ymd.month()));
  out[7] = '/';
  put2(8, static_cast<unsigned>(ymd.day()));
  out[10] = ' ';
  put2(11, hour);
  out[13] = ':';
  put2(14, minute);
  out[16] = ':';
  put2(17, second);
  out[19] = '.';
  out[20] = static_cast<char>('0' + ms / 100);
  put2(21, ms % 100);
  out[23] = ' ';
  int32_t off = t.offset_seconds;
  // The sign is written before the offset is made positive, so the divisions below see a
  // magnitude. An offset of -12600 seconds is 210 minutes and gives "-03:30".
  out[24] = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  const auto off_min = static_cast<unsigned>(off / 60);
  put2(25, off_min / 60);
  out[27] = ':';
  put2(28, off_min % 60);
  buf.Append(std::string_view(out, kTimeTextSize));
}

void AppendDurationText(Buffer& buf, std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char out[40];
  size_t w = sizeof out;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Unsigned subtraction gives the magnitude even of the smallest int64_t, whose positive
  // counterpart does not fit the signed type.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Below one second the largest unit that leaves a non-zero integer part is used, so 1500 ns
  // becomes 1.5 with the micro unit and not 0.0015 ms.
  if (u < 1000000000ULL) {
    if (u == 0) {
      buf.Append("0s");
      return;
    }
    int prec;
    out[--w] = 's';
    if (u < 1000ULL) {
      prec = 0;
      out[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      out[--w] = '\xB5';  // micro sign, U+00B5
      out[--w] = '\xC2';
    } else {
      prec = 6;
      out[--w] = 'm';
    }
    w = FormatFraction(out, w, u, prec);
    w = FormatInteger(out, w, u);
  } else {
    out[--w] = 's';
    // Also divides u down to whole seconds, which the steps below split by 60. For 3723.5 s, u
    // becomes 3723, then 62 minutes, then 1 hour: "1h2m3.5s". Once a larger unit is present the
    // smaller ones are written even when zero.
    w = FormatFraction(out, w, u, 9);
    w = FormatInteger(out, w, u % 60);
    u /= 60;
    if (u > 0) {
      out[--w] = 'm';
      w = FormatInteger(out, w, u % 60);
      u /= 60;
      if (u > 0) {
        out[--w] = 'h';
        w = FormatInteger(out, w, u);
      }
    }
  }
  if (neg) out[--w] = '-';
  buf.Append(std::string_view(out + w, sizeof out - w));
}

void AppendFloatText(Buffer& buf, double v, int bits) {
  // NaN compares false with everything, so both infinity tests would let it through to to_chars.
  if (std::isnan(v)) {
    buf.Append("NaN");
    return;
  }
  if (v > std::numeric_limits<double>::max()) {
    buf.Append("+Inf");
    return;
  }
  if (v < -std::numeric_limits<double>::max()) {
    buf.Append("-Inf");
    return;
  }
  // Plain positional form of the largest double needs 309 digits, of the
  // smallest subnormal 327 characters.
  char out[400];
  std::to_chars_result r;
  if (bits == 32) {
    // Narrowing makes to_chars look for the shortest text that identifies the float. 0.1f widened
    // to double would print as 0.10000000149011612; here it prints as 0.1.
    r = std::to_chars(out, out + sizeof out, static_cast<float>(v), std::chars_format::fixed);
  } else {
    r = std::to_chars(out, out + sizeof out, v, std::chars_format::fixed);
  }
  buf.Append(std::string_view(out, static_cast<size_t>(r.ptr - out)));
}

void AppendCallerText(Buffer& buf, const Caller& caller) {
  if (!caller.defined) {
    buf.Append("<unknown>");
    return;
  }
  std::string_view file = caller.file;
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  for (char c : file) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      buf.AppendByte(c);
    }
  }
  buf.AppendByte(':');
  buf.AppendUint(caller.line);
}

std::string GetCallerString(const Caller& caller) {
  BufferPtr b = Get();
  AppendCallerText(*b, caller);
  // Copies the text out while b still holds the buffer.
  return std::string(b->view());
}

void AppendBase64(Buffer& buf, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Joins three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E,
    // which gives 19, 22, 5, 46 and so "TWFu".
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    buf.AppendByte(kAlphabet[v >> 18 & 63]);
    buf.AppendByte(kAlphabet[v >> 12 & 63]);
    buf.AppendByte(kAlphabet[v >> 6 & 63]);
    buf.AppendByte(kAlphabet[v & 63]);
  }
  // One or two bytes left over are padded with zero bits, and "=" fills the group up to four
  // characters: "M" gives "TQ==", "Ma" gives "TWE=". Empty input writes nothing.
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    buf.AppendByte(kAlphabet[v >> 18 & 63]);
    buf.AppendByte(kAlphabet[v >> 12 & 63]);
    buf.Append("==");
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    buf.AppendByte(kAlphabet[v >> 18 & 63]);
    buf.AppendByte(kAlphabet[v >> 12 & 63]);
    buf.AppendByte(kAlphabet[v >> 6 & 63]);
    buf.AppendByte('=');
  }
}

size_t DecodeUtf8(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  // Tests the index before it reads, so a sequence cut off by the end of the input counts as
  // invalid. lo and hi narrow the second byte for lead bytes that need it.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which take one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;  // no overlong forms
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;  // up to U+10FFFF
  return 0;
}

void AppendEscaped(Buffer& buf, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    // Plain bytes are only counted here; start marks the first byte not yet copied, and the whole
    // run goes out in one Append at the next special byte or at the end.
    if (c >= 0x20 && c < 0x80 && c != '\\' && c != '"') {
      ++i;
      continue;
    }
    buf.Append(s.substr(start, i - start));
    if (c < 0x80) {
      switch (c) {
        case '\\':
          buf.Append("\\\\");
          break;
        case '"':
          buf.Append("\\\"");
          break;
        case '\n':
          buf.Append("\\n");
          break;
        case '\r':
          buf.Append("\\r");
          break;
        case '\t':
          buf.Append("\\t");
          break;
        default:
          buf.Append("\\u00");
          buf.AppendByte(kHex[c >> 4]);
          buf.AppendByte(kHex[c & 15]);
      }
      ++i;
    } else if (const size_t len = DecodeUtf8(p + i, n - i); len == 0) {
      // Steps over one byte only, so decoding can pick up again at the next. The cut-off sequence
      // E2 82 therefore gives two escapes.
      buf.Append("\\ufffd");
      ++i;
    } else {
      buf.Append(s.substr(i, len));
      i += len;
    }
    start = i;
  }
  buf.Append(s.substr(start));
}

}  // namespace kavrel::log
