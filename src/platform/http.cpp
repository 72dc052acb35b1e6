// The parts of the HTTP exchange that need no particular HTTP library:
// header fields and the checks a request passes before it is sent.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/quote.h"

namespace kavrel::platform {

// The casts are needed because std::tolower is undefined for negative values other than EOF, and a
// plain char of 0x80 or above may be negative.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return std::nullopt;
}

// Compares the exact spelling, unlike Get and Del. After Add("etag", "1"), Set("ETag", "2")
// appends a second field and Get still returns "1", the first match. To replace a name whatever
// its case, call Del first.
void HttpHeaders::Set(std::string_view name, std::string_view value) {
  auto it =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.first == name; });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second = std::string(value);
  auto first = it - fields_.begin();
  // The search starts one past the field just updated, so that field survives; the remaining
  // fields keep their order.
  fields_.erase(std::remove_if(fields_.begin() + first + 1, fields_.end(),
                               [&](const Field& f) { return f.first == name; }),
                fields_.end());
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFoldAscii(f.first, name); }),
                fields_.end());
}

namespace {

// libcurl's URL parser (only the parser: no transfer is involved).
struct UrlHandle {
  // Owned for the length of one function call; the destructor frees it on every early return.
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

// libcurl allocates the text it hands out, so it is copied and then released with curl_free. An
// absent part and a failed lookup both come back as "", which callers treat as missing.
std::string Part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

bool IsHeaderToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  if (!IsHeaderToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(b) : std::tolower(b));
    upper = c == '-';
  }
  return out;
}

// Checks the method, then the header fields, then the URL, and returns the first failure. Nothing
// is sent or resolved.
Status ValidateHttpRequest(const HttpRequest& request) {
  if (request.method.empty()) return Error("net/http: invalid method \"\"");
  if (!IsHeaderToken(request.method))
    return Error("net/http: invalid method " + GoQuote(request.method));
  // A CR or LF would end the field early and let the rest pass as headers of
  // its own; a NUL cuts it short.
  for (const auto& [name, value] : request.headers.fields()) {
    if (!IsHeaderToken(name)) return Error("net/http: invalid header field name " + GoQuote(name));
    // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
    // before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error("net/http: invalid header field value for " + GoQuote(name));
  }
  UrlHandle u;
  // The flag admits schemes libcurl has no transfer support for, so this step judges the form of
  // the URL and not whether its scheme can be used.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Error("parse \"" + request.url + "\": " + curl_url_strerror(rc));
  }
  if (Part(u.h, CURLUPART_HOST).empty()) {
    return Error("parse \"" + request.url + "\": missing host");
  }
  return Status::Ok();
}

Result<std::string> ReplaceUrlHost(std::string_view url, std::string_view host) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return Error("parse \"" + std::string(url) + "\": missing scheme");
  auto host_start = scheme_end + 3;
  auto path_start = url.find_first_of("/?#", host_start);
  std::string out(url.substr(0, host_start));
  out += host;
  if (path_start != std::string_view::npos) out += url.substr(path_start);
  return out;
}

Status ValidateProxyUrl(std::string_view proxy) {
  UrlHandle u;
  std::string text(proxy);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Unlike the URL errors of the neighbouring functions, this one gives libcurl's reason without
  // quoting the URL.
  if (rc != CURLUE_OK) return Error("invalid proxy URL: " + std::string(curl_url_strerror(rc)));
  return Status::Ok();
}

Result<std::pair<std::string, std::uint16_t>> UrlHostPort(std::string_view url) {
  UrlHandle u;
  std::string text(url);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error("parse \"" + text + "\": " + curl_url_strerror(rc));
  std::string host = Part(u.h, CURLUPART_HOST);
  // libcurl returns an IPv6 host in its brackets: "[::1]" has 5 characters, and substr(1, 3)
  // leaves "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error("parse \"" + text + "\": missing host");
  char* port = nullptr;
  // CURLU_DEFAULT_PORT supplies the scheme's port when the URL names none, 443 for https. A scheme
  // without a known default fails here unless the URL carries a port.
  if (curl_url_get(u.h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK ||
      port == nullptr) {
    return Error("parse \"" + text + "\": no port for the scheme");
  }
  const long number = std::strtol(port, nullptr, 10);
  curl_free(port);
  // The range has to be checked before the cast to 16 bits, which would turn 65616 into 80. Port 0
  // is refused as well.
  if (number <= 0 || number > 65535) return Error("parse \"" + text + "\": invalid port");
  return std::make_pair(std::move(host), static_cast<std::uint16_t>(number));
}

}  // namespace kavrel::platform
