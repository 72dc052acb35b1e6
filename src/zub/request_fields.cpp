/*
 * Gathers name and value pairs for a request: query parameters are held back until Encode, while
 * headers go straight into the caller's header set.
 */
#include "zub/request_fields.h"

#include <algorithm>
#include <cctype>

#include "platform/encoding.h"

namespace kavrel::zub {
void QueryEncoder::Add(std::string_view name, std::string_view value) {
  params_.emplace_back(std::string(name), std::string(value));
}

std::string QueryEncoder::Encode() const {
  auto sorted = params_;
  // Stability keeps repeated names in the order they were added: b=2, a=1, b=1 becomes
  // a=1&b=2&b=1.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out += "&";
    out += platform::QueryEscape(name) + "=" + platform::QueryEscape(value);
  }
  return out;
}

void HeaderEncoder::Add(std::string_view name, std::string_view value) {
  out_.Add(platform::CanonicalHeaderName(name), value);
}

void HeaderEncoder::AddSet(const std::optional<platform::HttpHeaders>& set) {
  if (!set) return;
  for (const auto& [name, value] : set->fields()) Add(name, value);
}

}  // namespace kavrel::zub
