/*
 * Converts bytes to hex, Base64 and percent-encoded text, and decodes the last two. The functions
 * share no state. Both hex forms run through one helper and differ only in the digit table they
 * pass; Base64 is left to OpenSSL, with the buffer sizes worked out here. Percent-decoding has a
 * single decoder, the appending one: the form that returns a Result runs it first and scans the
 * text again only on failure, to name the bad escape.
 */
#include "platform/encoding.h"

#include <openssl/evp.h>

namespace kavrel::platform {
namespace {

// Each byte is read as unsigned char so that c >> 4 stays within 0 to 15; a negative char would
// index before the table. Byte 0xAF gives digits[10] and digits[15].
std::string Hex(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) { return Hex(bytes, "0123456789abcdef"); }
std::string HexEncodeUpper(std::string_view bytes) { return Hex(bytes, "0123456789ABCDEF"); }

std::string Base64Encode(std::string_view bytes) {
  // Each group of three bytes, the last one possibly partial, takes four characters: 4 bytes need
  // 4 * ((4 + 2) / 3) = 8. EVP_EncodeBlock also writes a closing NUL, which falls on the string's
  // own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("illegal base64 data: length is not a multiple of 4");
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Error("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes.
  std::size_t len = static_cast<std::size_t>(n);
  // Each closing "=" stands for one byte that was not in the data: "TQ==" gives n = 3 and loses
  // two, leaving 1 byte, while "TWE=" loses one and leaves 2.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string PercentEncode(std::string_view text, PercentStyle style) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c) || style.also_safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && style.space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) { return PercentEncode(text, kFormComponent); }

bool AppendPercentDecoded(std::string& out, std::string_view text, PlusSign plus) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == PlusSign::kSpace) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // An escape cut off by the end of the text yields -1 too, so "%4" fails just as "%zz" does.
      const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        // Drops only what this call appended: with "k=" in out and "a%zz" as text, out ends as
        // "k=a%zz".
        out.resize(start);
        out.append(text);
        return false;
      }
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return true;
}

Result<std::string> PercentDecode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  if (AppendPercentDecoded(out, text, plus)) return out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    const bool high = i + 1 < text.size() && HexValue(text[i + 1]) >= 0;
    const bool low = i + 2 < text.size() && HexValue(text[i + 2]) >= 0;
    if (high && low) {
      i += 2;
      continue;
    }
    // substr stops at the end of the text, so "a%4" is reported as "%4".
    return Error("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
  }
  return Error("invalid URL escape");  // not reached: the decoder found one
}

}  // namespace kavrel::platform
