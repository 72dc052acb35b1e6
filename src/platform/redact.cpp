#include "platform/redact.h"

#include <algorithm>
#include <utility>

namespace kavrel::platform {
namespace {

// Backslash escapes of the log line format and of JSON texts.
std::string EscapedForm(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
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
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Each occurrence of the secret replaced by the mask, in one pass (a
// text made of nothing but echoes costs no more than any other).
void ReplaceAll(std::string& text, std::string_view secret) {
  std::size_t at = text.find(secret);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out += Redactor::kMask;
    from = at + secret.size();
    at = text.find(secret, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with the long hexadecimal run after every "signature=" (any
// case) masked, in one pass.
std::string MaskSignatures(const std::string& text) {
  static constexpr std::string_view kMark = "signature=";
  std::string out;
  std::size_t copied = 0;  // text before this is in out
  std::size_t at = 0;
  while (at + kMark.size() <= text.size()) {
    std::size_t k = 0;
    while (k < kMark.size() && Lower(text[at + k]) == kMark[k]) ++k;
    if (k < kMark.size()) {
      ++at;
      continue;
    }
    const std::size_t begin = at + kMark.size();
    std::size_t end = begin;
    while (end < text.size() && IsHexDigit(text[end])) ++end;
    if (end - begin >= Redactor::kMinSignatureDigits) {
      out.append(text, copied, begin - copied);
      out += Redactor::kMask;
      copied = end;
    }
    at = end;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

void Redactor::AddSecret(std::string_view secret) {
  if (secret.size() < kMinSecretSize) return;
  std::lock_guard lock(mu_);
  for (std::string form : {std::string(secret), EscapedForm(secret)}) {
    if (std::find(secrets_.begin(), secrets_.end(), form) != secrets_.end()) continue;
    secrets_.push_back(std::move(form));
  }
  // Longest first, so a secret that holds another is masked whole.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void Redactor::AddSignature(std::string_view signature) {
  if (signature.size() < kMinSecretSize) return;
  std::lock_guard lock(mu_);
  if (signatures_.size() < kKeptSignatures) {
    signatures_.emplace_back(signature);
  } else {
    signatures_[next_signature_] = signature;
  }
  next_signature_ = (next_signature_ + 1) % kKeptSignatures;
}

std::string Redactor::Scrub(std::string_view text) const {
  std::string out(text);
  {
    std::lock_guard lock(mu_);
    for (const std::string& secret : secrets_) ReplaceAll(out, secret);
    for (const std::string& signature : signatures_) ReplaceAll(out, signature);
  }
  return MaskSignatures(out);
}

}  // namespace kavrel::platform
