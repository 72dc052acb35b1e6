#include "zub/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <random>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "zub/request_fields.h"
#include "zub/settings.h"
#include "zub/url.h"

namespace kavrel::zub {
namespace {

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
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool EdgeSpace(std::string_view text) {
  return !text.empty() && (text.front() == ' ' || text.back() == ' ');
}

std::string JoinSorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return fmt::format("{}", fmt::join(list, ";"));
}

std::shared_ptr<platform::HttpTransport> DefaultTransport() {
  static const auto transport = platform::NewCurlTransport();
  return transport;
}

// Uniform in [0, n); the generator is seeded once from the clock.
std::size_t RandomIndex(std::size_t n) {
  if (n <= 1) return 0;
  static std::mutex mu;
  static std::mt19937_64 gen(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

std::shared_ptr<platform::HttpTransport> ScatterTransport();

}  // namespace

std::string AuthTime::signString() const {
  return fmt::format("{};{}", UnixSeconds(SignStartTime), UnixSeconds(SignEndTime));
}

std::string AuthTime::keyString() const {
  return fmt::format("{};{}", UnixSeconds(KeyStartTime), UnixSeconds(KeyEndTime));
}

AuthTime NewAuthTime(std::chrono::seconds expire, std::chrono::system_clock::time_point now) {
  return AuthTime{now, now + expire, now, now + expire};
}

bool isSignHeader(std::string_view lowerName) {
  if (lowerName.rfind("x-zub-", 0) == 0) return true;
  return std::find(kNeedSignHeaders.begin(), kNeedSignHeaders.end(), lowerName) !=
         kNeedSignHeaders.end();
}

std::string encodeSignMap(const valuesSignMap& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    std::vector<std::string> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& value : sorted) {
      if (!out.empty()) out += "&";
      out += fmt::format("{}={}", name, safeURLEncode(value));
    }
  }
  return out;
}

platform::Result<formatString> genFormatString(const platform::HttpRequest& request) {
  KAVREL_ASSIGN_OR_RETURN(URL url, ParseURL(request.url));
  valuesSignMap headerValues;
  std::vector<std::string> headerList;
  for (const auto& [name, value] : request.headers.fields()) {
    std::string lower = Lower(name);
    if (!isSignHeader(lower)) continue;
    std::string key = Lower(safeURLEncode(lower));
    headerValues[key].push_back(value);
    headerList.push_back(key);
  }
  valuesSignMap paramValues;
  std::vector<std::string> paramList;
  for (const auto& [name, value] : parseQuery(url.RawQuery)) {
    std::string key = Lower(safeURLEncode(name));
    paramValues[key].push_back(value);
    paramList.push_back(key);
  }
  formatString out;
  out.text = fmt::format("{}\n{}\n{}\n{}\n", Lower(request.method), url.Path(),
                         encodeSignMap(paramValues), encodeSignMap(headerValues));
  out.headerList = JoinSorted(std::move(headerList));
  out.paramList = JoinSorted(std::move(paramList));
  return out;
}

platform::Result<std::string> newAuthorization(std::string_view secretID,
                                               std::string_view secretKey,
                                               platform::HttpRequest& request,
                                               const AuthTime& authTime, bool signHost) {
  const std::string signTime = authTime.signString();
  const std::string keyTime = authTime.keyString();
  const std::string signKey = platform::HexEncode(platform::HmacSha1(secretKey, keyTime));

  if (signHost) {
    KAVREL_ASSIGN_OR_RETURN(URL url, ParseURL(request.url));
    std::string host = request.headers.Value("Host");
    request.headers.Del("Host");
    request.headers.Set("Host", host.empty() ? url.Host : host);
  }
  KAVREL_ASSIGN_OR_RETURN(formatString format, genFormatString(request));
  const std::string stringToSign =
      fmt::format("sha1\n{}\n{}\n", keyTime, platform::HexEncode(platform::Sha1(format.text)));
  const std::string signature = platform::HexEncode(platform::HmacSha1(signKey, stringToSign));

  return fmt::format(
      "j-sign-algorithm=sha1&j-ak={}&j-sign-time={}&j-key-time={}&j-header-list={}&"
      "j-url-param-list={}&j-signature={}",
      secretID, signTime, keyTime, format.headerList, format.paramList, signature);
}

platform::Status AddAuthorizationHeader(std::string_view secretID, std::string_view secretKey,
                                        std::string_view sessionToken,
                                        platform::HttpRequest& request, const AuthTime& authTime) {
  if (secretID.empty()) return platform::Status::Ok();
  KAVREL_ASSIGN_OR_RETURN(std::string auth,
                          newAuthorization(secretID, secretKey, request, authTime, true));
  if (!sessionToken.empty()) {
    request.headers.Del("x-zub-security-token");
    request.headers.Set("X-Zub-Security-Token", sessionToken);
  }
  request.headers.Del("Authorization");
  request.headers.Set("Authorization", auth);
  return platform::Status::Ok();
}

AuthorizationTransport::AuthorizationTransport(std::string secretID, std::string secretKey,
                                               std::string sessionToken)
    : secretID_(std::move(secretID)),
      secretKey_(std::move(secretKey)),
      sessionToken_(std::move(sessionToken)) {}

void AuthorizationTransport::SetCredential(std::string secretID, std::string secretKey,
                                           std::string sessionToken) {
  std::unique_lock lock(mu_);
  secretID_ = std::move(secretID);
  secretKey_ = std::move(secretKey);
  sessionToken_ = std::move(sessionToken);
}

std::tuple<std::string, std::string, std::string> AuthorizationTransport::GetCredential() const {
  std::shared_lock lock(mu_);
  return {secretID_, secretKey_, sessionToken_};
}

platform::Result<platform::HttpResponse> AuthorizationTransport::RoundTrip(
    const platform::HttpRequest& request, const platform::CallOptions& options) {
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
  if (Signatures) {
    static constexpr std::string_view kMark = "j-signature=";
    const std::string authorization = signed_request.headers.Value("Authorization");
    if (auto at = authorization.find(kMark); at != std::string::npos) {
      Signatures->AddSignature(std::string_view(authorization).substr(at + kMark.size()));
    }
  }
  std::shared_ptr<platform::HttpTransport> transport = Transport;
  if (!transport) {
    auto url = ParseURL(signed_request.url);
    transport = selectTransport(url.ok() ? url->Hostname() : "");
  }
  return transport->RoundTrip(signed_request, options);
}

namespace {

std::shared_ptr<platform::HttpTransport> ScatterTransport() {
  static const auto transport = [] {
    platform::CurlTransportOptions options;
    options.max_idle_connections = 100;
    options.dial = [](const std::string&, std::uint16_t, const std::vector<std::string>& resolved) {
      return DNSScatterDialPlan(resolved);
    };
    return platform::NewCurlTransport(std::move(options));
  }();
  return transport;
}

}  // namespace

bool isInternalHost(std::string_view host) {
  return RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *internalHost());
}

std::shared_ptr<platform::HttpTransport> selectTransport(std::string_view host) {
  return isInternalHost(host) ? ScatterTransport() : DefaultTransport();
}

std::vector<std::string> scatterDialOrder(const std::vector<std::string>& addresses,
                                          std::size_t start) {
  std::vector<std::string> order;
  if (addresses.empty()) return order;
  start %= addresses.size();
  order.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    order.push_back(addresses[(start + i) % addresses.size()]);
  }
  return order;
}

platform::DialPlan DNSScatterDialPlan(const std::vector<std::string>& resolved) {
  platform::DialPlan plan;
  plan.addresses = scatterDialOrder(resolved, RandomIndex(resolved.size()));
  plan.per_address_timeout = std::chrono::seconds(30);
  return plan;
}

}  // namespace kavrel::zub
