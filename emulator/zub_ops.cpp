// The route table of the storage side and the reply-building helpers its
// handlers share.
#include "emulator/zub_ops.h"
#include "emulator/zub_signature.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace kavrel::emulator::internal {
namespace {

// Chooses the handler for a storage request by its method, key and query, and supplies what the
// handlers share. Routing walks a fixed table from the top and yields a null handler when no row
// fits. ReadBody fills the operation's body and checks it against Content-MD5 before a handler
// uses it. The remaining helpers read query values and turn text, keys, times and errors into the
// form the XML replies and headers need.
std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Four characters decode to three bytes, which is the size the decoder writes, padding included.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped for each trailing "=". A
  // 16-byte digest is 24 characters ending in "==": 18 bytes come back and 16 are kept.
  if (text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Which requests a route takes: the method, whether a key is named, whether
// an "uploadId" must be present or absent, and a query parameter that must
// be present or absent.
enum class Resource { kBucket, kObject };
enum class UploadId { kAny, kPresent, kAbsent };

// The defaults describe an object request with no conditions, so a row names only what it
// restricts. An empty parameter name means no condition.
struct Route {
  std::string_view method{};
  Resource resource = Resource::kObject;
  UploadId upload_id = UploadId::kAny;
  std::string_view with_parameter{};     // must be in the query ("" none)
  std::string_view without_parameter{};  // must not be in the query ("" none)
  ZubHandler handler = nullptr;
};

// The first matching row wins.
constexpr std::array kRoutes = {
    Route{.method = "HEAD", .resource = Resource::kBucket, .handler = HeadBucket},
    Route{.method = "GET",
          .resource = Resource::kBucket,
          .with_parameter = "uploads",
          .handler = ListUploads},
    Route{.method = "GET", .resource = Resource::kBucket, .handler = ListObjects},
    Route{.method = "HEAD", .upload_id = UploadId::kAbsent, .handler = HeadObject},
    Route{.method = "GET", .upload_id = UploadId::kAbsent, .handler = GetObject},
    Route{.method = "PUT",
          .upload_id = UploadId::kAbsent,
          .without_parameter = "partNumber",
          .handler = PutObject},
    Route{.method = "PUT", .handler = PutPart},
    Route{.method = "POST",
          .upload_id = UploadId::kAbsent,
          .with_parameter = "uploads",
          .handler = InitiateUpload},
    Route{.method = "POST", .upload_id = UploadId::kPresent, .handler = CompleteUpload},
    Route{.method = "GET", .upload_id = UploadId::kPresent, .handler = ListParts},
    Route{.method = "DELETE", .upload_id = UploadId::kPresent, .handler = AbortUpload},
    Route{.method = "DELETE", .handler = DeleteObject},
};

bool Matches(const Route& route, const ZubOperation& op) {
  const QueryList& query = op.target.query;
  // A request without a key is about the bucket itself.
  const Resource resource = op.target.key.empty() ? Resource::kBucket : Resource::kObject;
  if (route.method != op.ex.method || route.resource != resource) return false;
  if (route.upload_id == UploadId::kPresent && !op.upload_id) return false;
  if (route.upload_id == UploadId::kAbsent && op.upload_id) return false;
  // Presence is what counts, not the value: a parameter with an empty value still matches.
  if (!route.with_parameter.empty() && !QueryValue(query, route.with_parameter)) return false;
  if (!route.without_parameter.empty() && QueryValue(query, route.without_parameter)) return false;
  return true;
}

}  // namespace

ZubHandler RouteZubRequest(const ZubOperation& op) {
  // Order carries meaning. A bucket GET with "uploads" must meet the ListUploads row before the
  // plain ListObjects row, which would take it too. Likewise a DELETE with an upload id aborts the
  // upload, and only one without it falls through to DeleteObject.
  for (const Route& route : kRoutes) {
    if (Matches(route, op)) return route.handler;
  }
  // For example a POST that names no key, which no row accepts.
  return nullptr;
}

std::string ZubOperation::Encode(const std::string& text) const {
  return encode_url ? UrlEncodeKey(text) : text;
}

std::optional<ZubError> ZubOperation::ReadBody(std::size_t limit) {
  const auto status = ex.ReadBody(&body, limit);
  if (status == ZubExchange::BodyStatus::kTooLarge) {
    return ZubError{413, "EntityTooLarge",
                    "Your proposed upload exceeds the maximum allowed size (" +
                        std::to_string(options.zub_max_body) + " bytes)."};
  }
  if (status != ZubExchange::BodyStatus::kOk) {
    return ZubError{400, "IncompleteBody", "The request body ended early or is malformed."};
  }
  // The check is optional: without the header the body is accepted as read.
  if (auto md5 = ex.Header("Content-MD5")) {
    auto digest = Base64Decode(*md5);
    // An MD5 digest is 16 bytes. A header that cannot be one is told apart from a valid digest
    // that does not match the body.
    if (!digest || digest->size() != 16) {
      return ZubError{400, "InvalidDigest", "The Content-MD5 you specified is not valid."};
    }
    if (*digest != ZubMd5(body)) {
      return ZubError{400, "BadDigest",
                      "The Content-MD5 you specified did not match what we received."};
    }
  }
  return std::nullopt;
}

std::optional<std::string> QueryValue(const QueryList& query, std::string_view name) {
  for (const auto& [n, v] : query) {
    // With a repeated parameter the first one wins. An empty value is returned as an empty string,
    // which differs from nullopt for an absent name.
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<std::size_t> ParseCount(const std::optional<std::string>& text,
                                      std::size_t fallback) {
  if (!text) return fallback;
  // Nine digits at most keeps the value below 1,000,000,000, so it cannot overflow and also fits
  // an int. A parameter that is present but empty is an error, not the fallback.
  if (text->empty() || text->size() > 9) return std::nullopt;
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // Rejects trailing characters such as "12x"; a minus sign fails as well, because the target type
  // is unsigned.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

void AppendXmlEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    // Without the unsigned copy, bytes from 0x80 up could be negative, pass the test for control
    // characters below and be escaped instead of copied.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          // The longest result, "&#x1F;", takes 7 bytes with its NUL.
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
  // The name is written as it is, so callers must pass a valid element name.
  out.append(name).push_back('>');
  AppendXmlEscaped(out, value);
  out.append("</").append(name).push_back('>');
}

// Keys, prefixes and markers of "encoding-type=url" replies: every byte but
// letters, digits, "-", "_", ".", "~" and "/" as "%XX" (so no XML escaping is
// needed either).
std::string UrlEncodeKey(std::string_view key) {
  std::string out;
  std::size_t from = 0;
  // Works slash by slash so that the separators stay literal while the text between them is
  // encoded: "a b/c" gives "a%20b", then "/", and the rest "c" is added after the loop.
  for (std::size_t slash; (slash = key.find('/', from)) != std::string_view::npos;
       from = slash + 1) {
    out += ZubStrictEncode(key.substr(from, slash - from));
    out.push_back('/');
  }
  out += ZubStrictEncode(key.substr(from));
  return out;
}

std::string IsoTime(std::int64_t seconds) {
  const auto tp = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: -1 falls on
  // 1969-12-31 and leaves 23:59:59. For 86461 the day is 1970-01-02 and the rest is 00:01:01.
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

std::string HttpDate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Fills the caller's own struct, whereas gmtime returns shared storage that another thread could
  // overwrite.
  gmtime_r(&t, &tm);
  char buf[64];
  // Day and month names follow the process's C locale, so the English names HTTP needs depend on
  // the time locale staying at "C" or an equivalent.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string ErrorXml(const ZubError& e, std::string_view resource, std::string_view request_id) {
  std::string out(kXmlDeclaration);
  out += "<Error>";
  AppendElement(out, "Code", e.code);
  AppendElement(out, "Message", e.message);
  AppendElement(out, "Resource", resource);
  AppendElement(out, "RequestId", request_id);
  // The request id serves as the trace id too.
  AppendElement(out, "TraceId", request_id);
  out += "</Error>";
  return out;
}

ZubError NoSuchBucket() {
  return ZubError{404, "NoSuchBucket", "The specified bucket does not exist."};
}

ZubError NoSuchKey() { return ZubError{404, "NoSuchKey", "The specified key does not exist."}; }

}  // namespace kavrel::emulator::internal
