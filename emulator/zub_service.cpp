#include "emulator/zub_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "emulator/http_listener.h"
#include "emulator/signature.h"
#include "emulator/zub_signature.h"

namespace kavrel::emulator::internal {
namespace {

constexpr std::size_t kRecordedBody = 64 * 1024;
constexpr std::size_t kMaxXmlBody = 4 * 1024 * 1024;
constexpr std::size_t kMaxListKeys = 1000;

// What a record costs in memory, roughly: its texts and a fixed overhead.
std::size_t RecordSize(const ZubRecordedRequest& r) {
  std::size_t n = sizeof r + r.method.size() + r.target.size() + r.host.size() + r.bucket.size() +
                  r.key.size() + r.body.size() + r.error_code.size() + r.request_id.size();
  for (const auto& h : r.headers) n += sizeof h + h.name.size() + h.value.size();
  for (const auto& q : r.query) n += sizeof q + q.first.size() + q.second.size();
  return n;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string NewId() {
  unsigned char b[12];
  if (RAND_bytes(b, sizeof b) != 1) {
    static std::atomic<std::uint64_t> counter{1};
    const std::uint64_t n = counter.fetch_add(1);
    std::memset(b, 0, sizeof b);
    std::memcpy(b, &n, sizeof n);
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

void AppendXmlEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "&#x%X;", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
}

void AppendElement(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('<');
  out.append(name).push_back('>');
  AppendXmlEscaped(out, value);
  out.append("</").append(name).push_back('>');
}

// Keys, prefixes and markers of "encoding-type=url" replies: every byte but
// letters, digits, "-", "_", ".", "~" and "/" as "%XX" (so no XML escaping is
// needed either).
void AppendUrlEncoded(std::string& out, std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

std::string UrlEncodeKey(std::string_view key) {
  std::string out;
  AppendUrlEncoded(out, key);
  return out;
}

// "2026-12-15T21:37:12.000Z"
std::string IsoTime(std::int64_t seconds) {
  const auto tp = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  const auto day = std::chrono::floor<std::chrono::days>(tp);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(tp - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.000Z", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// "Tue, 15 Dec 2026 21:37:12 GMT"
std::string HttpDate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string DefaultCode(int status) {
  switch (status) {
    case 400: return "InvalidRequest";
    case 403: return "AccessDenied";
    case 404: return "NoSuchKey";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 429: return "SlowDown";
    case 500: return "InternalError";
    case 502: return "BadGateway";
    case 503: return "ServiceUnavailable";
    case 504: return "GatewayTimeout";
    default: return "Error" + std::to_string(status);
  }
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

struct Reply {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  // HEAD: the Content-Length to announce without sending a body.
  std::optional<std::uint64_t> head_length;
  bool has_crc = false;
  std::uint64_t crc = 0;

  void Header(std::string name, std::string value) {
    headers.push_back(HeaderField{std::move(name), std::move(value)});
  }
};

std::string ErrorXml(const ZubError& e, std::string_view resource, std::string_view request_id) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>";
  AppendElement(out, "Code", e.code);
  AppendElement(out, "Message", e.message);
  AppendElement(out, "Resource", resource);
  AppendElement(out, "RequestId", request_id);
  AppendElement(out, "TraceId", request_id);
  out += "</Error>";
  return out;
}

Reply ErrorReply(const ZubError& e, bool head, std::string_view resource, std::string_view request_id) {
  Reply r;
  r.status = e.status;
  if (!head) {
    r.body = ErrorXml(e, resource, request_id);
    r.Header("Content-Type", "application/xml");
  }
  return r;
}

std::optional<std::string> QueryValue(const std::vector<std::pair<std::string, std::string>>& query,
                                      std::string_view name) {
  for (const auto& [n, v] : query) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<std::size_t> ParseCount(const std::optional<std::string>& text, std::size_t fallback) {
  if (!text) return fallback;
  if (text->empty() || text->size() > 9) return std::nullopt;
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace

namespace {

template <std::size_t N>
char* Put(char* w, const char (&literal)[N]) {
  std::memcpy(w, literal, N - 1);
  return w + N - 1;
}

char* PutText(char* w, std::string_view text) {
  std::memcpy(w, text.data(), text.size());
  return w + text.size();
}

// Bytes that stay as they are in listed keys.
constexpr std::array<bool, 256> kPlainKeyByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~' || c == '/';
  }
  return t;
}();

char* PutKey(char* w, std::string_view key, bool url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : key) {
    if (kPlainKeyByte[c]) {
      *w++ = static_cast<char>(c);
    } else if (url) {
      *w++ = '%';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 0x0f];
    } else {
      switch (c) {
        case '&': w = Put(w, "&amp;"); break;
        case '<': w = Put(w, "&lt;"); break;
        case '>': w = Put(w, "&gt;"); break;
        case '"': w = Put(w, "&quot;"); break;
        case '\'': w = Put(w, "&apos;"); break;
        default:
          if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            w = Put(w, "&#x");
            if (c >= 0x10) *w++ = '1';
            *w++ = kHex[c & 0x0f];
            *w++ = ';';
          } else {
            *w++ = static_cast<char>(c);
          }
      }
    }
  }
  return w;
}

}  // namespace

void AppendListEntry(std::string& out, const std::string& key, const ZubObjectMeta* meta, bool url,
                     std::string_view last_modified) {
  // Written through a pointer into room made beforehand: a page of a
  // thousand entries is built in a few tens of microseconds.
  const std::size_t need = 320 + key.size() * 6 + last_modified.size();
  const std::size_t old = out.size();
  if (out.capacity() < old + need) out.reserve(std::max(out.capacity() * 2, old + need));
  out.resize(old + need);
  char* w = out.data() + old;
  if (meta == nullptr) {
    w = Put(w, "<CommonPrefixes><Prefix>");
    w = PutKey(w, key, url);
    w = Put(w, "</Prefix></CommonPrefixes>");
  } else {
    w = Put(w, "<Contents><Key>");
    w = PutKey(w, key, url);
    w = Put(w, "</Key><LastModified>");
    w = PutText(w, last_modified);
    w = Put(w, "</LastModified><ETag>&quot;");
    w = PutText(w, meta->etag.view());
    w = Put(w, "&quot;</ETag><Size>");
    w = std::to_chars(w, w + 24, meta->size).ptr;
    w = Put(w,
            "</Size><Owner><ID>1250000000</ID><DisplayName>1250000000</DisplayName></Owner>"
            "<StorageClass>STANDARD</StorageClass></Contents>");
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

// ---------------------------------------------------------------- signature check

std::optional<ZubError> VerifyZubRequest(const ZubVerifyInput& in) {
  auto deny = [](std::string code, std::string message) {
    return ZubError{403, std::move(code), std::move(message)};
  };
  std::vector<std::string> auth_values;
  std::optional<std::string> token;
  std::size_t token_count = 0;
  for (const auto& h : in.headers) {
    if (EqualsIgnoreCase(h.name, "Authorization")) auth_values.push_back(h.value);
    if (EqualsIgnoreCase(h.name, "x-zub-security-token")) {
      token = h.value;
      ++token_count;
    }
  }
  if (auth_values.empty()) return deny("AccessDenied", "Request has no Authorization header.");
  if (auth_values.size() > 1) return deny("AccessDenied", "Authorization header sent more than once.");
  auto auth = ParseZubAuthorization(auth_values.front());
  if (!auth) return deny("AuthorizationHeaderMalformed", "The Authorization header is malformed.");
  if (auth->algorithm != "sha1") {
    return deny("AuthorizationHeaderMalformed", "Unsupported signature algorithm " + auth->algorithm + ".");
  }
  const auto sign_window = ParseZubTimeWindow(auth->sign_time);
  const auto key_window = ParseZubTimeWindow(auth->key_time);
  if (!sign_window || !key_window) {
    return deny("AuthorizationHeaderMalformed", "The signature time window is malformed.");
  }
  const Key* key = nullptr;
  for (const auto& k : in.keys) {
    if (k.secret_id == auth->access_key) key = &k;
  }
  if (key == nullptr) {
    return deny("InvalidAccessKeyId", "The access key id you provided does not exist in our records.");
  }
  for (const auto& window : {*sign_window, *key_window}) {
    if (in.now + in.max_skew < window.first) {
      return deny("RequestTimeTooSkewed", "The signature is not valid yet.");
    }
    if (in.now - in.max_skew > window.second) {
      return deny("RequestTimeTooSkewed", "The signature has expired.");
    }
  }

  // Headers named in the list, with every value the request carries.
  std::vector<std::string> listed;
  {
    std::string_view list = auth->header_list;
    while (!list.empty()) {
      const std::size_t semi = list.find(';');
      listed.emplace_back(list.substr(0, semi));
      if (semi == std::string_view::npos) break;
      list.remove_prefix(semi + 1);
    }
  }
  if (std::find(listed.begin(), listed.end(), "host") == listed.end()) {
    return deny("AuthorizationHeaderMalformed", "The Host header must be signed.");
  }
  std::vector<ZubPair> headers;
  for (const auto& h : in.headers) {
    const std::string name = Lower(ZubStrictEncode(h.name));
    const bool is_listed = std::find(listed.begin(), listed.end(), name) != listed.end();
    if (is_listed) {
      headers.emplace_back(name, h.value);
    } else if (StartsWith(name, "x-zub-") && name != "x-zub-security-token") {
      return deny("AccessDenied", "Header " + name + " is not signed.");
    }
  }
  if (ZubNameList(headers) != auth->header_list) {
    return deny("SignatureDoesNotMatch", "The signed header list does not match the request's headers.");
  }
  std::vector<ZubPair> params;
  for (const auto& [name, value] : in.query) params.emplace_back(Lower(ZubStrictEncode(name)), value);
  if (ZubNameList(params) != auth->param_list) {
    return deny("SignatureDoesNotMatch", "The signed parameter list does not match the request's query.");
  }
  const std::string format =
      ZubFormatText(in.method, in.decoded_path, ZubCanonicalPairs(params), ZubCanonicalPairs(std::move(headers)));
  const std::string expected =
      ZubSignature(key->secret_key, auth->key_time, ZubStringToSign(auth->key_time, format));
  if (expected.size() != auth->signature.size() ||
      CRYPTO_memcmp(expected.data(), auth->signature.data(), expected.size()) != 0) {
    return deny("SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided.");
  }
  if (key->token.empty()) {
    if (token_count > 0) {
      return deny("InvalidSecurityToken", "A security token was sent for a permanent key.");
    }
  } else if (token_count != 1 || *token != key->token) {
    return deny("InvalidSecurityToken", "The security token is missing or invalid.");
  }
  return std::nullopt;
}

}  // namespace kavrel::emulator::internal

namespace kavrel::emulator {

using internal::EqualsIgnoreCase;

// ---------------------------------------------------------------- faults

ZubFault ZubFault::Status(int status, std::string code, std::string message) {
  ZubFault f;
  f.kind = Kind::kStatus;
  f.status = status;
  f.code = std::move(code);
  f.message = std::move(message);
  return f;
}
ZubFault ZubFault::Json(int status, std::int64_t code, std::string message) {
  ZubFault f;
  f.kind = Kind::kJson;
  f.status = status;
  f.code = std::to_string(code);
  f.message = std::move(message);
  return f;
}
ZubFault ZubFault::ErrorDocument(std::string code, std::string message) {
  ZubFault f;
  f.kind = Kind::kErrorDocument;
  f.status = 200;
  f.code = std::move(code);
  f.message = std::move(message);
  return f;
}
ZubFault ZubFault::Drop(std::size_t after_body_bytes) {
  ZubFault f;
  f.kind = Kind::kDrop;
  f.bytes = after_body_bytes;
  return f;
}
ZubFault ZubFault::CutReply(std::size_t body_bytes) {
  ZubFault f;
  f.kind = Kind::kCutReply;
  f.bytes = body_bytes;
  return f;
}
ZubFault ZubFault::Delay(std::chrono::milliseconds d) {
  ZubFault f;
  f.kind = Kind::kDelay;
  f.delay = d;
  return f;
}
ZubFault ZubFault::WrongCrc(std::string crc_text) {
  ZubFault f;
  f.kind = Kind::kWrongCrc;
  f.crc_text = std::move(crc_text);
  return f;
}
ZubFault ZubFault::NoCrc() {
  ZubFault f;
  f.kind = Kind::kNoCrc;
  return f;
}
ZubFault ZubFault::Body(int status, std::string content_type, std::string body) {
  ZubFault f;
  f.kind = Kind::kBody;
  f.status = status;
  f.content_type = std::move(content_type);
  f.body = std::move(body);
  return f;
}
ZubFault& ZubFault::On(std::string m, std::string p) {
  method = std::move(m);
  path = std::move(p);
  return *this;
}
ZubFault& ZubFault::WithQuery(std::string parameter) {
  query = std::move(parameter);
  query_value.reset();
  return *this;
}
ZubFault& ZubFault::WithQuery(std::string parameter, std::string value) {
  query = std::move(parameter);
  query_value = std::move(value);
  return *this;
}
ZubFault& ZubFault::Times(std::size_t n) {
  times = n;
  return *this;
}
ZubFault& ZubFault::WithDelay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

// ---------------------------------------------------------------- records

std::optional<std::string> ZubRecordedRequest::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t ZubRecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const HeaderField& h) {
    return EqualsIgnoreCase(h.name, name);
  }));
}

std::optional<std::string> ZubRecordedRequest::QueryValue(std::string_view name) const {
  return internal::QueryValue(query, name);
}

}  // namespace kavrel::emulator

namespace kavrel::emulator::internal {

// ---------------------------------------------------------------- service

ZubService::ZubService(const Options& options, std::function<std::vector<Key>()> keys,
                       std::function<std::chrono::system_clock::time_point()> now)
    : options_(options),
      keys_(std::move(keys)),
      now_(std::move(now)),
      store_(options.data_dir, options.zub_discard_data),
      records_(options.max_recorded_requests, options.max_recorded_bytes) {}

ZubService::~ZubService() { Stop(); }

platform::Status ZubService::Start() {
  if (server_) return platform::Error("object storage listener already started");
  KAVREL_RETURN_IF_ERROR(store_.Open());
  ServerLimits limits;
  limits.keep_alive_timeout = options_.keep_alive_timeout;
  limits.head_timeout = options_.head_timeout;
  limits.max_connections = options_.max_connections;
  limits.busy_reply = [limit = limits.max_connections] {
    const std::string request_id = NewId();
    const std::string body = ErrorXml(ZubError{503, "SlowDown",
                                               "Too many connections (at most " +
                                                   std::to_string(limit) + " at once); try again."},
                                      "", request_id);
    return "HTTP/1.1 503 Service Unavailable\r\nServer: zub-emulator\r\nx-zub-request-id: " +
           request_id + "\r\nContent-Type: application/xml\r\nRetry-After: 1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  server_ = std::make_unique<ZubServer>([this](ZubExchange& ex) { Handle(ex); }, std::move(limits));
  auto port = server_->Start(options_.zub_port);
  if (!port) {
    server_.reset();
    return port.error();
  }
  port_ = *port;
  return platform::Status::Ok();
}

void ZubService::Stop() {
  if (server_) {
    server_->Stop();
    server_.reset();
  }
}

std::string ZubService::domain() const { return options_.zub_domain + ":" + std::to_string(port_.load()); }

void ZubService::AddFault(ZubFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(fault));
}

std::size_t ZubService::PendingFaults() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& f : faults_) n += f.times;
  return n;
}

void ZubService::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

std::vector<ZubRecordedRequest> ZubService::Requests() const { return records_.Snapshot(); }

std::size_t ZubService::RequestCount() const { return static_cast<std::size_t>(records_.total()); }

bool ZubService::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return records_.WaitForTotal(count, timeout);
}

void ZubService::ClearRequests() { records_.Clear(); }

namespace {

// What one request asks for, parsed from its head.
struct Parsed {
  std::string raw_path;
  std::string path;  // decoded
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  std::string host;
  std::string bucket;
  bool service_host = false;
};

// "<bucket>.<label>.<region>.<domain>:<port>" with label "zub",
// "zub-internal" or "zub-website".
std::optional<ZubError> ParseHost(const std::string& host, const std::string& domain_with_port,
                                  std::uint16_t port, Parsed& p) {
  p.host = host;
  const std::string lower = Lower(host);
  if (lower == domain_with_port || lower == "127.0.0.1:" + std::to_string(port)) {
    p.service_host = true;
    return std::nullopt;
  }
  const std::string suffix = "." + domain_with_port;
  if (lower.size() <= suffix.size() || lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return ZubError{400, "InvalidURI", "Host " + host + " is not an endpoint of this service."};
  }
  const std::string front = host.substr(0, host.size() - suffix.size());
  const std::size_t d1 = front.find('.');
  const std::size_t d2 = d1 == std::string::npos ? d1 : front.find('.', d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos || front.find('.', d2 + 1) != std::string::npos ||
      d2 + 1 == front.size()) {
    return ZubError{400, "InvalidURI", "Host " + host + " is not a bucket endpoint."};
  }
  const std::string label = Lower(front.substr(d1 + 1, d2 - d1 - 1));
  if (label != "zub" && label != "zub-internal" && label != "zub-website") {
    return ZubError{400, "InvalidURI", "Host " + host + " is not a bucket endpoint."};
  }
  p.bucket = front.substr(0, d1);
  if (!ZubStore::ValidBucketName(p.bucket)) {
    return ZubError{400, "InvalidBucketName", "The specified bucket is not valid."};
  }
  return std::nullopt;
}

void WriteReply(ZubExchange& ex, const Reply& r, const std::string& request_id, bool head,
                std::optional<std::size_t> cut_after) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + StandardReason(r.status) + "\r\n";
  out += "Server: zub-emulator\r\n";
  out += "x-zub-request-id: " + request_id + "\r\n";
  out += "x-zub-trace-id: " + request_id + "\r\n";
  for (const auto& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  const std::uint64_t length = head ? r.head_length.value_or(0) : r.body.size();
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (cut_after || !ex.CanKeepAlive()) ex.Close();
  out += ex.closing() ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head) {
    if (cut_after) out.append(r.body, 0, std::min(*cut_after, r.body.size()));
    else out += r.body;
  }
  ex.Write(out);
}

}  // namespace

void ZubService::Handle(ZubExchange& ex) {
  const auto started = std::chrono::steady_clock::now();
  ZubRecordedRequest rec;
  rec.method = ex.method;
  rec.target = ex.target;
  rec.headers = ex.headers;
  rec.request_id = NewId();
  // Records go in before the reply goes out: a client that has its answer
  // finds its request in the log.
  const std::string request_id = rec.request_id;
  const bool head = ex.method == "HEAD";

  Parsed p;
  std::optional<ZubError> early;
  {
    const std::size_t q = ex.target.find('?');
    p.raw_path = ex.target.substr(0, q);
    auto path = ZubPercentDecode(p.raw_path, false);
    auto query = q == std::string::npos
                     ? std::optional<std::vector<std::pair<std::string, std::string>>>(
                           std::vector<std::pair<std::string, std::string>>())
                     : ZubParseQuery(std::string_view(ex.target).substr(q + 1));
    if (p.raw_path.empty() || p.raw_path.front() != '/' || !path || !query) {
      early = ZubError{400, "InvalidURI", "Could not parse the specified URI."};
    } else {
      p.path = *path;
      p.key = p.path.substr(1);
      p.query = std::move(*query);
    }
    const auto host = ex.Header("Host");
    if (!early && (!host || ex.HeaderCount("Host") != 1)) {
      early = ZubError{400, "InvalidURI", "A request needs one Host header."};
    }
    if (!early) early = ParseHost(*host, Lower(domain()), port_.load(), p);
  }
  rec.host = p.host;
  rec.bucket = p.bucket;
  rec.key = p.key;
  rec.query = p.query;

  if (!early && p.service_host && options_.zub_admin && StartsWith(p.path, "/_emulator/")) {
    HandleAdmin(ex, p.path, rec.request_id);
    return;
  }

  // Scripted fault: the first queued one that matches and has uses left.
  std::optional<ZubFault> fault;
  if (!early) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->times == 0) continue;
      if (!it->method.empty() && it->method != ex.method) continue;
      if (!it->path.empty() && it->path != p.path) continue;
      if (!it->query.empty()) {
        const auto value = QueryValue(p.query, it->query);
        if (!value || (it->query_value && *value != *it->query_value)) continue;
      }
      fault = *it;
      if (--it->times == 0) faults_.erase(it);
      break;
    }
  }

  std::string body;
  auto finish = [&](int status, std::string error_code) {
    rec.status = status;
    rec.error_code = std::move(error_code);
    rec.body_size = body.size();
    rec.body = body.substr(0, kRecordedBody);
    rec.handle_time = std::chrono::steady_clock::now() - started;
    const std::size_t size = RecordSize(rec);
    records_.Push(std::move(rec), size);
  };
  const std::string resource = p.host + p.raw_path;
  auto send_error = [&](const ZubError& e) {
    finish(e.status, e.code);
    WriteReply(ex, ErrorReply(e, head, resource, request_id), request_id, head, std::nullopt);
  };

  if (early) {
    ex.Close();
    send_error(*early);
    return;
  }

  if (fault) {
    rec.faulted = true;
    if (fault->delay.count() > 0 && !server_->SleepFor(fault->delay)) {
      ex.Close();
      finish(0, "");
      return;
    }
    using K = ZubFault::Kind;
    switch (fault->kind) {
      case K::kDrop: {
        if (fault->bytes > 0) ex.ReadBody(&body, options_.zub_max_body, fault->bytes);
        ex.Close();
        finish(0, "");
        return;
      }
      case K::kStatus: {
        const ZubError e{fault->status, fault->code.empty() ? DefaultCode(fault->status) : fault->code,
                         fault->message.empty() ? "Scripted failure." : fault->message};
        send_error(e);
        return;
      }
      case K::kJson: {
        Reply r;
        r.status = fault->status;
        r.Header("Content-Type", "application/json; charset=utf-8");
        std::int64_t code = 0;
        std::from_chars(fault->code.data(), fault->code.data() + fault->code.size(), code);
        nlohmann::ordered_json j;
        j["code"] = code;
        j["message"] = fault->message;
        j["request_id"] = request_id;
        r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        finish(r.status, fault->code);
        WriteReply(ex, r, request_id, head, std::nullopt);
        return;
      }
      case K::kErrorDocument: {
        Reply r;
        r.status = 200;
        r.Header("Content-Type", "application/xml");
        r.body = ErrorXml(ZubError{200, fault->code.empty() ? "InternalError" : fault->code,
                                   fault->message.empty() ? "Scripted failure." : fault->message},
                          resource, request_id);
        finish(200, fault->code);
        WriteReply(ex, r, request_id, head, std::nullopt);
        return;
      }
      case K::kBody: {
        Reply r;
        r.status = fault->status;
        if (!fault->content_type.empty()) r.Header("Content-Type", fault->content_type);
        r.body = fault->body;
        r.head_length = fault->body.size();
        finish(r.status, "");
        WriteReply(ex, r, request_id, head, std::nullopt);
        return;
      }
      default:
        break;  // handled below, around the normal handling
    }
  }

  if (p.service_host) {
    send_error(ZubError{400, "InvalidURI", "Requests must name a bucket in the Host header."});
    return;
  }


  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();

  // Anonymous reads of public objects; everything else must be signed.
  const bool anonymous = !ex.Header("Authorization").has_value();
  std::optional<std::pair<ZubObjectMeta, std::string>> public_object;
  if (anonymous && ex.method == "GET" && !p.key.empty() && !QueryValue(p.query, "uploadId")) {
    public_object = store_.Get(p.bucket, p.key);
    if (public_object && public_object->first.acl() != "public-read" &&
        public_object->first.acl() != "public-read-write") {
      public_object.reset();
    }
  }
  if (!public_object) {
    ZubVerifyInput vin;
    vin.method = ex.method;
    vin.decoded_path = p.path;
    vin.query = p.query;
    vin.headers = ex.headers;
    vin.keys = keys_();
    vin.now = now;
    vin.max_skew = options_.zub_max_clock_skew.count();
    if (auto refusal = VerifyZubRequest(vin)) {
      send_error(*refusal);
      return;
    }
  }

  // Reads the body, checking Content-MD5 when sent.
  auto read_body = [&](std::size_t limit) -> std::optional<ZubError> {
    const auto status = ex.ReadBody(&body, limit);
    if (status == ZubExchange::BodyStatus::kTooLarge) {
      return ZubError{413, "EntityTooLarge",
                      "Your proposed upload exceeds the maximum allowed size (" +
                          std::to_string(options_.zub_max_body) + " bytes)."};
    }
    if (status != ZubExchange::BodyStatus::kOk) {
      return ZubError{400, "IncompleteBody", "The request body ended early or is malformed."};
    }
    if (auto md5 = ex.Header("Content-MD5")) {
      auto digest = Base64Decode(*md5);
      if (!digest || digest->size() != 16) {
        return ZubError{400, "InvalidDigest", "The Content-MD5 you specified is not valid."};
      }
      if (*digest != ZubMd5(body)) {
        return ZubError{400, "BadDigest", "The Content-MD5 you specified did not match what we received."};
      }
    }
    return std::nullopt;
  };

  Reply reply;
  std::optional<ZubError> error;
  const std::string& method = ex.method;
  const auto upload_id = QueryValue(p.query, "uploadId");
  const bool encode_url = QueryValue(p.query, "encoding-type").value_or("") == "url";
  auto enc = [&](const std::string& s) { return encode_url ? UrlEncodeKey(s) : s; };
  auto object_headers = [&](Reply& r, const ZubObjectMeta& m) {
    r.Header("ETag", "\"" + m.etag.str() + "\"");
    r.Header("Last-Modified", HttpDate(m.mtime));
    r.Header("Content-Type", m.content_type().empty() ? "application/octet-stream" : std::string(m.content_type()));
    r.Header("X-Zub-Object-Type", "normal");
    r.Header("X-Zub-Storage-Class", "STANDARD");
    r.has_crc = true;
    r.crc = m.crc64;
  };
  const auto bad_encoding = QueryValue(p.query, "encoding-type");
  if (bad_encoding && !bad_encoding->empty() && *bad_encoding != "url") {
    error = ZubError{400, "InvalidArgument", "Invalid Encoding Method specified in Request."};
  } else if (p.key.empty()) {
    // ---------------------------------------------------------- bucket
    if (method == "HEAD") {
      if (auto pns = store_.BucketPns(p.bucket)) {
        if (*pns) reply.Header("X-Zub-Bucket-Arch", "PNS");
      } else {
        error = ZubError{404, "NoSuchBucket", "The specified bucket does not exist."};
      }
    } else if (method == "GET" && QueryValue(p.query, "uploads")) {
      const auto max = ParseCount(QueryValue(p.query, "max-uploads"), 1000);
      if (!max) {
        error = ZubError{400, "InvalidArgument", "max-uploads must be a number."};
      } else {
        const std::string prefix = QueryValue(p.query, "prefix").value_or("");
        const std::string delimiter = QueryValue(p.query, "delimiter").value_or("");
        const std::string key_marker = QueryValue(p.query, "key-marker").value_or("");
        const std::string id_marker = QueryValue(p.query, "upload-id-marker").value_or("");
        auto result = store_.ListUploads(p.bucket, prefix, delimiter, key_marker, id_marker,
                                         std::min<std::size_t>(*max, 1000));
        if (auto* e = std::get_if<ZubError>(&result)) {
          error = *e;
        } else {
          const auto& l = std::get<ZubUploadListing>(result);
          std::string& x = reply.body;
          x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListMultipartUploadsResult>";
          AppendElement(x, "Bucket", p.bucket);
          if (encode_url) AppendElement(x, "Encoding-Type", "url");
          AppendElement(x, "KeyMarker", enc(key_marker));
          AppendElement(x, "UploadIdMarker", id_marker);
          AppendElement(x, "NextKeyMarker", enc(l.next_key_marker));
          AppendElement(x, "NextUploadIdMarker", l.next_upload_id_marker);
          AppendElement(x, "MaxUploads", std::to_string(std::min<std::size_t>(*max, 1000)));
          AppendElement(x, "IsTruncated", l.truncated ? "true" : "false");
          AppendElement(x, "Prefix", enc(prefix));
          AppendElement(x, "Delimiter", enc(delimiter));
          for (const auto& u : l.uploads) {
            x += "<Upload>";
            AppendElement(x, "Key", enc(u.key));
            AppendElement(x, "UploadId", u.upload_id);
            AppendElement(x, "StorageClass", "STANDARD");
            AppendElement(x, "Initiated", IsoTime(u.initiated));
            x += "</Upload>";
          }
          for (const auto& cp : l.prefixes) {
            x += "<CommonPrefixes>";
            AppendElement(x, "Prefix", enc(cp));
            x += "</CommonPrefixes>";
          }
          x += "</ListMultipartUploadsResult>";
          reply.Header("Content-Type", "application/xml");
        }
      }
    } else if (method == "GET") {
      const auto max = ParseCount(QueryValue(p.query, "max-keys"), kMaxListKeys);
      if (!max) {
        error = ZubError{400, "InvalidArgument", "max-keys must be a number."};
      } else {
        const std::size_t max_keys = std::min(*max, kMaxListKeys);
        const std::string prefix = QueryValue(p.query, "prefix").value_or("");
        const std::string delimiter = QueryValue(p.query, "delimiter").value_or("");
        const std::string marker = QueryValue(p.query, "marker").value_or("");
        // Entries go straight from the store into the reply text, under its
        // read lock: a page costs its own size whatever the bucket holds.
        std::string items;
        items.reserve(max_keys * 300);
        std::int64_t cached_time = -1;
        std::string cached_text;
        auto result = store_.List(p.bucket, prefix, delimiter, marker, max_keys,
                                  [&](const std::string& key, const ZubObjectMeta* m) {
                                    if (m != nullptr && m->mtime != cached_time) {
                                      cached_time = m->mtime;
                                      cached_text = IsoTime(m->mtime);
                                    }
                                    AppendListEntry(items, key, m, encode_url, cached_text);
                                  });
        if (auto* e = std::get_if<ZubError>(&result)) {
          error = *e;
        } else {
          const auto& l = std::get<ZubListing>(result);
          std::string& x = reply.body;
          x.reserve(512 + items.size());
          x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>";
          AppendElement(x, "Name", p.bucket);
          if (encode_url) AppendElement(x, "EncodingType", "url");
          AppendElement(x, "Prefix", enc(prefix));
          AppendElement(x, "Marker", enc(marker));
          AppendElement(x, "MaxKeys", std::to_string(max_keys));
          if (!delimiter.empty()) AppendElement(x, "Delimiter", enc(delimiter));
          AppendElement(x, "IsTruncated", l.truncated ? "true" : "false");
          if (l.truncated) AppendElement(x, "NextMarker", enc(l.next_marker));
          x += items;
          x += "</ListBucketResult>";
          reply.Header("Content-Type", "application/xml");
        }
      }
    } else {
      error = ZubError{405, "MethodNotAllowed", "The specified method is not allowed against this resource."};
    }
  } else if (method == "HEAD" && !upload_id) {
    // ---------------------------------------------------------- objects
    if (!store_.BucketPns(p.bucket)) {
      error = ZubError{404, "NoSuchBucket", "The specified bucket does not exist."};
    } else if (auto m = store_.Head(p.bucket, p.key)) {
      object_headers(reply, *m);
      reply.head_length = m->size;
    } else {
      error = ZubError{404, "NoSuchKey", "The specified key does not exist."};
    }
  } else if (method == "GET" && !upload_id) {
    auto m = public_object ? public_object : store_.Get(p.bucket, p.key);
    if (!m) {
      error = store_.BucketPns(p.bucket)
                  ? ZubError{404, "NoSuchKey", "The specified key does not exist."}
                  : ZubError{404, "NoSuchBucket", "The specified bucket does not exist."};
    } else if (m->first.body && m->first.body->discarded) {
      error = ZubError{501, "NotImplemented", "The emulator keeps no object data (discard mode)."};
    } else {
      object_headers(reply, m->first);
      reply.body = std::move(m->second);
    }
  } else if (method == "PUT" && !upload_id && !QueryValue(p.query, "partNumber")) {
    error = read_body(options_.zub_max_body);
    if (!error) {
      auto result = store_.Put(p.bucket, p.key, std::move(body), ex.Header("Content-Type").value_or(""),
                               ex.Header("x-zub-acl").value_or(""), now);
      body.clear();
      if (auto* e = std::get_if<ZubError>(&result)) {
        error = *e;
      } else {
        const auto& m = std::get<ZubObjectMeta>(result);
        reply.Header("ETag", "\"" + m.etag.str() + "\"");
        reply.has_crc = true;
        reply.crc = m.crc64;
      }
    }
  } else if (method == "PUT") {
    int number = 0;
    const auto number_text = QueryValue(p.query, "partNumber").value_or("");
    auto [end, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
    if (!upload_id || ec != std::errc() || end != number_text.data() + number_text.size()) {
      error = ZubError{400, "InvalidArgument", "A part upload needs partNumber and uploadId."};
    } else {
      error = read_body(options_.zub_max_body);
    }
    if (!error) {
      const std::uint64_t size = body.size();
      auto result = store_.PutPart(p.bucket, p.key, *upload_id, number, std::move(body), now);
      body.clear();
      rec.body_size = size;
      if (auto* e = std::get_if<ZubError>(&result)) {
        error = *e;
      } else {
        const auto& m = std::get<ZubPartMeta>(result);
        reply.Header("ETag", "\"" + m.etag + "\"");
        reply.has_crc = true;
        reply.crc = m.crc64;
      }
    }
  } else if (method == "POST" && QueryValue(p.query, "uploads") && !upload_id) {
    error = read_body(kMaxXmlBody);
    if (!error) {
      auto result = store_.Initiate(p.bucket, p.key, ex.Header("Content-Type").value_or(""),
                                    ex.Header("x-zub-acl").value_or(""), now);
      if (auto* e = std::get_if<ZubError>(&result)) {
        error = *e;
      } else {
        std::string& x = reply.body;
        x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult>";
        AppendElement(x, "Bucket", p.bucket);
        AppendElement(x, "Key", p.key);
        AppendElement(x, "UploadId", std::get<std::string>(result));
        x += "</InitiateMultipartUploadResult>";
        reply.Header("Content-Type", "application/xml");
      }
    }
  } else if (method == "POST" && upload_id) {
    error = read_body(kMaxXmlBody);
    std::vector<std::pair<int, std::string>> parts;
    if (!error) {
      pugi::xml_document doc;
      const auto parsed = doc.load_buffer(body.data(), body.size());
      const auto root = doc.child("CompleteMultipartUpload");
      if (!parsed || !root) {
        error = ZubError{400, "MalformedXML", "The XML you provided was not well-formed."};
      } else {
        for (const auto& part : root.children("Part")) {
          const std::string n = part.child_value("PartNumber");
          int number = 0;
          auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), number);
          if (n.empty() || ec != std::errc() || end != n.data() + n.size() || !part.child("ETag")) {
            error = ZubError{400, "MalformedXML", "Each part needs a PartNumber and an ETag."};
            break;
          }
          parts.emplace_back(number, part.child_value("ETag"));
        }
      }
    }
    if (!error) {
      auto result = store_.Complete(p.bucket, p.key, *upload_id, parts, now);
      if (auto* e = std::get_if<ZubError>(&result)) {
        error = *e;
      } else {
        const auto& m = std::get<ZubObjectMeta>(result);
        std::string& x = reply.body;
        x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult>";
        AppendElement(x, "Location", "http://" + p.host + p.raw_path);
        AppendElement(x, "Bucket", p.bucket);
        AppendElement(x, "Key", p.key);
        AppendElement(x, "ETag", "\"" + m.etag.str() + "\"");
        x += "</CompleteMultipartUploadResult>";
        reply.Header("Content-Type", "application/xml");
        reply.has_crc = true;
        reply.crc = m.crc64;
      }
    }
  } else if (method == "GET" && upload_id) {
    const auto max = ParseCount(QueryValue(p.query, "max-parts"), 1000);
    const auto marker = ParseCount(QueryValue(p.query, "part-number-marker"), 0);
    if (!max || !marker) {
      error = ZubError{400, "InvalidArgument", "max-parts and part-number-marker must be numbers."};
    } else {
      auto result = store_.ListParts(p.bucket, p.key, *upload_id);
      if (auto* e = std::get_if<ZubError>(&result)) {
        error = *e;
      } else {
        const auto& all = std::get<std::vector<ZubPartMeta>>(result);
        const std::size_t max_parts = std::min<std::size_t>(*max, 1000);
        std::string& x = reply.body;
        x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListPartsResult>";
        AppendElement(x, "Bucket", p.bucket);
        if (encode_url) AppendElement(x, "Encoding-type", "url");
        AppendElement(x, "Key", enc(p.key));
        AppendElement(x, "UploadId", *upload_id);
        AppendElement(x, "StorageClass", "STANDARD");
        AppendElement(x, "PartNumberMarker", std::to_string(*marker));
        std::string parts_xml;
        std::size_t count = 0;
        bool truncated = false;
        int last = 0;
        for (const auto& part : all) {
          if (part.number <= static_cast<int>(*marker)) continue;
          if (count == max_parts) {
            truncated = true;
            break;
          }
          parts_xml += "<Part>";
          AppendElement(parts_xml, "PartNumber", std::to_string(part.number));
          AppendElement(parts_xml, "LastModified", IsoTime(part.mtime));
          AppendElement(parts_xml, "ETag", "\"" + part.etag + "\"");
          AppendElement(parts_xml, "Size", std::to_string(part.size));
          parts_xml += "</Part>";
          last = part.number;
          ++count;
        }
        if (truncated) AppendElement(x, "NextPartNumberMarker", std::to_string(last));
        AppendElement(x, "MaxParts", std::to_string(max_parts));
        AppendElement(x, "IsTruncated", truncated ? "true" : "false");
        x += parts_xml;
        x += "</ListPartsResult>";
        reply.Header("Content-Type", "application/xml");
      }
    }
  } else if (method == "DELETE" && upload_id) {
    error = store_.Abort(p.bucket, p.key, *upload_id);
    if (!error) reply.status = 204;
  } else if (method == "DELETE") {
    if (!store_.BucketPns(p.bucket)) {
      error = ZubError{404, "NoSuchBucket", "The specified bucket does not exist."};
    } else if (store_.IsSynthetic(p.bucket)) {
      error = ZubError{403, "AccessDenied", "The bucket is synthetic and read-only."};
    } else {
      store_.Delete(p.bucket, p.key);
      reply.status = 204;
    }
  } else {
    error = ZubError{405, "MethodNotAllowed", "The specified method is not allowed against this resource."};
  }

  if (error) {
    send_error(*error);
    return;
  }
  std::optional<std::size_t> cut;
  if (fault && fault->kind == ZubFault::Kind::kCutReply) cut = fault->bytes;
  if (reply.has_crc) {
    if (fault && fault->kind == ZubFault::Kind::kWrongCrc) {
      reply.Header("x-zub-hash-crc64ecma",
                   fault->crc_text.empty() ? std::to_string(reply.crc + 1) : fault->crc_text);
    } else if (!(fault && fault->kind == ZubFault::Kind::kNoCrc)) {
      reply.Header("x-zub-hash-crc64ecma", std::to_string(reply.crc));
    }
  }
  finish(reply.status, "");
  WriteReply(ex, reply, request_id, head, cut);
}

// ---------------------------------------------------------------- control endpoints

namespace {

std::optional<ZubFault> FaultFromJson(const nlohmann::json& j, std::string* error) {
  if (!j.is_object()) {
    *error = "a fault is a JSON object";
    return std::nullopt;
  }
  const std::string kind = j.value("kind", "");
  ZubFault f;
  if (kind == "status") f = ZubFault::Status(j.value("status", 500), j.value("code", ""), j.value("message", ""));
  else if (kind == "json") f = ZubFault::Json(j.value("status", 403), j.value("code", std::int64_t{0}), j.value("message", ""));
  else if (kind == "error_document") f = ZubFault::ErrorDocument(j.value("code", ""), j.value("message", ""));
  else if (kind == "drop") f = ZubFault::Drop(j.value("bytes", ZubFault::kAll));
  else if (kind == "cut_reply") f = ZubFault::CutReply(j.value("bytes", std::size_t{0}));
  else if (kind == "delay") f = ZubFault::Delay(std::chrono::milliseconds(j.value("delay_ms", 0)));
  else if (kind == "wrong_crc") f = ZubFault::WrongCrc(j.value("crc_text", ""));
  else if (kind == "no_crc") f = ZubFault::NoCrc();
  else if (kind == "body") f = ZubFault::Body(j.value("status", 200), j.value("content_type", ""), j.value("body", ""));
  else {
    *error = "unknown fault kind \"" + kind + "\"";
    return std::nullopt;
  }
  f.method = j.value("method", "");
  f.path = j.value("path", "");
  f.query = j.value("query", "");
  if (j.contains("query_value")) f.query_value = j.value("query_value", "");
  f.times = j.value("times", std::size_t{1});
  if (kind != "delay") f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  return f;
}

}  // namespace

int ZubService::HandleAdmin(ZubExchange& ex, const std::string& path, const std::string& request_id) {
  std::string body;
  int status = 200;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto fail = [&](int s, std::string message) {
    status = s;
    out = nlohmann::ordered_json::object();
    out["error"] = std::move(message);
  };
  const auto read = ex.ReadBody(&body, kMaxXmlBody);
  const nlohmann::json in = body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body, nullptr, false);
  if (read != ZubExchange::BodyStatus::kOk) {
    fail(400, "unreadable body");
  } else if (in.is_discarded()) {
    fail(400, "the body is not JSON");
  } else if (path == "/_emulator/faults" && ex.method == "POST") {
    std::vector<ZubFault> faults;
    std::string error;
    for (const auto& item : in.is_array() ? in : nlohmann::json::array({in})) {
      std::optional<ZubFault> f;
      try {
        f = FaultFromJson(item, &error);
      } catch (const nlohmann::json::exception& e) {
        error = std::string("bad fault member: ") + e.what();
      }
      if (!f) break;
      faults.push_back(std::move(*f));
    }
    if (!error.empty()) {
      fail(400, error);
    } else {
      for (auto& f : faults) AddFault(std::move(f));
      out["pending"] = PendingFaults();
    }
  } else if (path == "/_emulator/faults" && ex.method == "DELETE") {
    ClearFaults();
    out["pending"] = 0;
  } else if (path == "/_emulator/faults" && ex.method == "GET") {
    out["pending"] = PendingFaults();
  } else if (path == "/_emulator/requests" && ex.method == "GET") {
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : Requests()) {
      nlohmann::ordered_json item;
      item["method"] = r.method;
      item["target"] = r.target;
      item["bucket"] = r.bucket;
      item["key"] = r.key;
      item["status"] = r.status;
      item["error_code"] = r.error_code;
      item["request_id"] = r.request_id;
      item["faulted"] = r.faulted;
      item["body_size"] = r.body_size;
      auto headers = nlohmann::ordered_json::array();
      for (const auto& h : r.headers) headers.push_back({h.name, h.value});
      item["headers"] = std::move(headers);
      list.push_back(std::move(item));
    }
    out["requests"] = std::move(list);
    out["total"] = RequestCount();
  } else if (path == "/_emulator/requests" && ex.method == "DELETE") {
    ClearRequests();
  } else if (path == "/_emulator/connections" && ex.method == "GET") {
    out["accepted"] = Connections();
  } else if (path == "/_emulator/buckets" && ex.method == "POST") {
    const bool ok = in.is_object() && in.contains("name") && in["name"].is_string() &&
                    (!in.contains("pns") || in["pns"].is_boolean()) &&
                    (!in.contains("region") || in["region"].is_string());
    if (!ok) {
      fail(400, "a bucket is {\"name\": text, \"pns\": bool, \"region\": text}");
    } else if (auto st = store_.CreateBucket(in["name"].get<std::string>(),
                                             in.contains("pns") && in["pns"].get<bool>(),
                                             in.value("region", std::string(kZubDefaultRegion)));
               !st) {
      fail(400, st.error().Message());
    }
  } else {
    fail(404, "no such control endpoint");
  }
  Reply r;
  r.status = status;
  r.Header("Content-Type", "application/json");
  r.body = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  WriteReply(ex, r, request_id, false, std::nullopt);
  return status;
}

}  // namespace kavrel::emulator::internal
