/*
 * Signs HTTP requests with an HMAC-SHA1 Authorization header and chooses the connection pool that
 * sends them. RoundTrip copies the request, takes a snapshot of the credential, and has
 * AddAuthorizationHeader build the header through NewAuthorization and GenFormatString before
 * handing the copy to a transport. Host has to be in place before the canonical text is built,
 * since that text and the header list come from the same fields. The credential is shared between
 * threads under mu_; the two curl transports are created on first use and then shared by the whole
 * process.
 */
#include "zub/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <mutex>
#include <random>
#include <utility>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "zub/request_fields.h"
#include "zub/settings.h"
#include "zub/url.h"

namespace kavrel::zub {
namespace {

// Compared with names already in lower case, so entries must be lower case too. The array size
// must equal the number of entries: a larger one would add empty names, which would match an empty
// header name.
constexpr std::array<std::string_view, 26> kNeedSignHeaders = {
    "host",
    "range",
    "x-zub-acl",
    "x-zub-grant-read",
    "x-zub-grant-write",
    "x-zub-grant-full-control",
    "cache-control",
    "content-disposition",
    "content-encoding",
    "content-type",
    "content-length",
    "content-md5",
    "transfer-encoding",
    "expect",
    "expires",
    "x-zub-content-sha1",
    "x-zub-storage-class",
    "if-match",
    "if-modified-since",
    "if-none-match",
    "if-unmodified-since",
    "origin",
    "access-control-request-method",
    "access-control-request-headers",
    "x-zub-object-type",
    "pic-operations",
};

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Looks for blanks only, at either end. An empty text passes, which lets an empty id through to
// mean "do not sign".
bool EdgeSpace(std::string_view text) {
  return !text.empty() && (text.front() == ' ' || text.back() == ' ');
}

// Sorts and joins with ";", keeping duplicates: "range", "host" gives "host;range". An empty list
// gives an empty text.
std::string JoinSorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return fmt::format("{}", fmt::join(list, ";"));
}

// Keeps as many idle connections as a parallel listing has requests in
// flight (zub ls --parallel 64), so that none is closed and dialled again
// between two of its requests; a serial run only ever uses one.
constexpr std::size_t kDefaultIdleConnections = 64;

std::shared_ptr<platform::HttpTransport> DefaultTransport() {
  static const auto transport = [] {
    platform::CurlTransportOptions options;
    options.max_idle_connections = kDefaultIdleConnections;
    return platform::NewCurlTransport(std::move(options));
  }();
  return transport;
}

// Uniform in [0, n); the generator is seeded once from the clock.
std::size_t RandomIndex(std::size_t n) {
  // Also keeps n - 1 below from wrapping round when n is 0.
  if (n <= 1) return 0;
  static std::mutex mu;
  static std::mt19937_64 gen(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  // Each draw changes the generator's state, so concurrent dials must take turns.
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

std::shared_ptr<platform::HttpTransport> ScatterTransport();

}  // namespace

std::string AuthTime::SignString() const {
  return fmt::format("{};{}", UnixSeconds(sign_start_time), UnixSeconds(sign_end_time));
}

std::string AuthTime::KeyString() const {
  return fmt::format("{};{}", UnixSeconds(key_start_time), UnixSeconds(key_end_time));
}

// Gives the signature and the signing key the same window: with 3600 seconds, both run from now to
// one hour later.
AuthTime NewAuthTime(std::chrono::seconds expire, std::chrono::system_clock::time_point now) {
  return AuthTime{now, now + expire, now, now + expire};
}

// Expects a lower-case name. Every "x-zub-" header is signed, listed above or not; others only
// when listed.
bool IsSignHeader(std::string_view lower_name) {
  if (lower_name.rfind("x-zub-", 0) == 0) return true;
  return std::find(kNeedSignHeaders.begin(), kNeedSignHeaders.end(), lower_name) !=
         kNeedSignHeaders.end();
}

// Joins name=value pairs with "&", the values of one name sorted: "a" with "2" and "1" gives
// "a=1&a=2". Only values are encoded here, so names must arrive encoded.
std::string EncodeSignMap(const ValuesSignMap& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    std::vector<std::string> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& value : sorted) {
      if (!out.empty()) out += "&";
      out += fmt::format("{}={}", name, platform::PercentEncode(value, platform::kStrictComponent));
    }
  }
  return out;
}

// Builds the canonical text of four lines: method, path, parameters, headers. A GET of "/a?b=1"
// with Host "h" gives "get", "/a", "b=1", "host=h". The name lists are collected in the same
// loops, so they name exactly what was signed, once per occurrence.
platform::Result<FormatString> GenFormatString(const platform::HttpRequest& request) {
  KAVREL_ASSIGN_OR_RETURN(URL url, ParseURL(request.url));
  ValuesSignMap header_values;
  std::vector<std::string> header_list;
  for (const auto& [name, value] : request.headers.fields()) {
    std::string lower = Lower(name);
    if (!IsSignHeader(lower)) continue;
    // Lower-casing again after encoding also lowers the hex digits of escapes, as in "%2f".
    std::string key = Lower(platform::PercentEncode(lower, platform::kStrictComponent));
    header_values[key].push_back(value);
    header_list.push_back(key);
  }
  ValuesSignMap param_values;
  std::vector<std::string> param_list;
  for (const auto& [name, value] : ParseQuery(url.raw_query)) {
    // Parameter names that differ only in case share one key, and their values are then sorted
    // together.
    std::string key = Lower(platform::PercentEncode(name, platform::kStrictComponent));
    param_values[key].push_back(value);
    param_list.push_back(key);
  }
  FormatString out;
  out.text = fmt::format("{}\n{}\n{}\n{}\n", Lower(request.method), url.Path(),
                         EncodeSignMap(param_values), EncodeSignMap(header_values));
  out.header_list = JoinSorted(std::move(header_list));
  out.param_list = JoinSorted(std::move(param_list));
  return out;
}

platform::Result<std::string> NewAuthorization(std::string_view secret_id,
                                               std::string_view secret_key,
                                               platform::HttpRequest& request,
                                               const AuthTime& auth_time, bool sign_host) {
  const std::string signTime = auth_time.SignString();
  const std::string keyTime = auth_time.KeyString();
  // The hex text of this digest, not its raw bytes, is the key of the second HMAC below.
  const std::string signKey = platform::HexEncode(platform::HmacSha1(secret_key, keyTime));

  if (sign_host) {
    KAVREL_ASSIGN_OR_RETURN(URL url, ParseURL(request.url));
    // Read before the header is deleted: a Host set by the caller wins over the one in the URL.
    std::string host = request.headers.Value("Host");
    request.headers.Del("Host");
    request.headers.Set("Host", host.empty() ? url.host : host);
  }
  KAVREL_ASSIGN_OR_RETURN(FormatString format, GenFormatString(request));
  // The canonical text enters only as its SHA-1 digest, together with the key's time window.
  const std::string stringToSign =
      fmt::format("sha1\n{}\n{}\n", keyTime, platform::HexEncode(platform::Sha1(format.text)));
  const std::string signature = platform::HexEncode(platform::HmacSha1(signKey, stringToSign));

  return fmt::format(
      "j-sign-algorithm=sha1&j-ak={}&j-sign-time={}&j-key-time={}&j-header-list={}&"
      "j-url-param-list={}&j-signature={}",
      secret_id, signTime, keyTime, format.header_list, format.param_list, signature);
}

platform::Status AddAuthorizationHeader(std::string_view secret_id, std::string_view secret_key,
                                        std::string_view session_token,
                                        platform::HttpRequest& request, const AuthTime& auth_time) {
  // Without an id the request goes out unsigned, and that counts as success.
  if (secret_id.empty()) return platform::Status::Ok();
  KAVREL_ASSIGN_OR_RETURN(std::string auth,
                          NewAuthorization(secret_id, secret_key, request, auth_time, true));
  // Set once the signature is computed; moved above it, the token would be signed as an "x-zub-"
  // header.
  if (!session_token.empty()) {
    request.headers.Del("x-zub-security-token");
    request.headers.Set("X-Zub-Security-Token", session_token);
  }
  request.headers.Del("Authorization");
  request.headers.Set("Authorization", auth);
  return platform::Status::Ok();
}

AuthorizationTransport::AuthorizationTransport(std::string secret_id, std::string secret_key,
                                               std::string session_token)
    : secret_id_(std::move(secret_id)),
      secret_key_(std::move(secret_key)),
      session_token_(std::move(session_token)) {}

void AuthorizationTransport::SetCredential(std::string secret_id, std::string secret_key,
                                           std::string session_token) {
  // The exclusive lock makes the three values change together, so no reader pairs an old id with a
  // new key. Requests that already took their copy finish with the old credential.
  std::unique_lock lock(mu_);
  secret_id_ = std::move(secret_id);
  secret_key_ = std::move(secret_key);
  session_token_ = std::move(session_token);
}

std::tuple<std::string, std::string, std::string> AuthorizationTransport::GetCredential() const {
  // Returns copies, so the lock is released before signing and sending begin.
  std::shared_lock lock(mu_);
  return {secret_id_, secret_key_, session_token_};
}

platform::Result<platform::HttpResponse> AuthorizationTransport::RoundTrip(
    const platform::HttpRequest& request, const platform::CallOptions& options) {
  // The caller's request is const and stays unsigned; each call signs a fresh copy with the
  // current time.
  platform::HttpRequest signed_request = request;
  auto [id, key, token] = GetCredential();
  const std::string prefix = request.method + " \"" + request.url + "\": ";
  if (EdgeSpace(id)) {
    return platform::Error::Make<platform::TransportError>(platform::TransportErrorKind::kOther,
                                                           prefix + "SecretID is invalid");
  }
  if (EdgeSpace(key)) {
    return platform::Error::Make<platform::TransportError>(platform::TransportErrorKind::kOther,
                                                           prefix + "SecretKey is invalid");
  }
  platform::Status added = AddAuthorizationHeader(
      id, key, token, signed_request, NewAuthTime(std::chrono::seconds(3600), clock->Now()));
  if (!added.ok()) {
    return platform::Error::Make<platform::TransportError>(
        platform::TransportErrorKind::kInvalidRequest, prefix + added.error().Message());
  }
  // The recorded signature runs to the end of the header, which works because NewAuthorization
  // puts j-signature last. An unsigned request has no such mark from here and adds nothing.
  if (signatures) {
    static constexpr std::string_view kMark = "j-signature=";
    const std::string authorization = signed_request.headers.Value("Authorization");
    if (auto at = authorization.find(kMark); at != std::string::npos) {
      signatures->AddSignature(std::string_view(authorization).substr(at + kMark.size()));
    }
  }
  // A transport set on this object serves every host; otherwise the host name decides.
  std::shared_ptr<platform::HttpTransport> inner = transport;
  if (!inner) {
    auto url = ParseURL(signed_request.url);
    // An unsigned request has not had its URL parsed yet, so a bad URL can get this far; it is
    // then treated as an empty host name.
    inner = SelectTransport(url.ok() ? url->Hostname() : "");
  }
  return inner->RoundTrip(signed_request, options);
}

namespace {

std::shared_ptr<platform::HttpTransport> ScatterTransport() {
  static const auto transport = [] {
    platform::CurlTransportOptions options;
    options.max_idle_connections = 100;
    // The dial plan depends only on the resolved addresses; host and port are ignored.
    options.dial = [](const std::string&, std::uint16_t, const std::vector<std::string>& resolved) {
      return DNSScatterDialPlan(resolved);
    };
    return platform::NewCurlTransport(std::move(options));
  }();
  return transport;
}

}  // namespace

bool IsInternalHost(std::string_view host) {
  // A partial match accepts the pattern anywhere in the host unless the pattern itself is
  // anchored.
  return RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *InternalHost());
}

std::shared_ptr<platform::HttpTransport> SelectTransport(std::string_view host) {
  return IsInternalHost(host) ? ScatterTransport() : DefaultTransport();
}

// Rotates the list so that it begins at `start`, keeping every address: for a, b, c and start 4, 4
// % 3 = 1 gives b, c, a.
std::vector<std::string> ScatterDialOrder(const std::vector<std::string>& addresses,
                                          std::size_t start) {
  std::vector<std::string> order;
  // Must come before the modulo, which would divide by zero on an empty list.
  if (addresses.empty()) return order;
  start %= addresses.size();
  order.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    order.push_back(addresses[(start + i) % addresses.size()]);
  }
  return order;
}

// A random starting point spreads connections over the addresses while the rest stay in the plan
// after it. With nothing resolved, the plan has no addresses.
platform::DialPlan DNSScatterDialPlan(const std::vector<std::string>& resolved) {
  platform::DialPlan plan;
  plan.addresses = ScatterDialOrder(resolved, RandomIndex(resolved.size()));
  plan.per_address_timeout = std::chrono::seconds(30);
  return plan;
}

}  // namespace kavrel::zub
