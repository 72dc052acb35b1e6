/*
 * Completes, signs and sends service requests, retries them and parses the replies. Send fills in
 * defaults and common parameters, then takes the V1 path, with the signature among the parameters,
 * or the V3 path, with it in a header; both end in finish. There the rate-limit loop wraps the
 * network-failure loop, which wraps SendHttp. Signing happens before these loops, so a retry
 * repeats the same signed request. Setters overwrite each other's state: Init resets the
 * transport, logger and sign method, and WithProfile replaces the timeout, so Init comes first and
 * WithRequestTimeout after WithProfile.
 */
#include "common/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "common/errors/errors.h"
#include "common/sign.h"
#include "kavrel/build_settings.h"
#include "platform/compress.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/retry.h"

namespace kavrel::common {
namespace {

// Headers that SendV3 manages itself; a caller's extra header with one of these names is skipped
// with a log line.
constexpr std::array<std::string_view, 7> kProtected = {
    "X-QX-Token",    "X-QX-Action",    "X-QX-Region",       "X-QX-Version",
    "X-QX-Language", "X-QX-Timestamp", "X-QX-RequestClient"};

std::string Upper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Fixed notation with six decimals: 1500 ms becomes "1.500000".
std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:f}", std::chrono::duration<double>(d).count());
}

// Debug dumps never show key material. It travels in headers (the
// QX3-HMAC-SHA256 scheme) or as parameters in the query or the form body
// (the parameter scheme); every dump goes through the redaction below.
constexpr std::string_view kMask = "***";

// Case is ignored because HTTP header names are case-insensitive.
bool IsSecretHeader(std::string_view name) {
  return platform::EqualFoldAscii(name, "Authorization") ||
         platform::EqualFoldAscii(name, "X-QX-Token");
}

bool IsSecretParam(std::string_view name) {
  return platform::EqualFoldAscii(name, "Signature") || platform::EqualFoldAscii(name, "Token") ||
         platform::EqualFoldAscii(name, "SecretId");
}

// "a=1&Signature=xyz" -> "a=1&Signature=***".
std::string RedactParams(std::string_view encoded) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // For the last pair find returns npos, which min turns into the text's size.
    // "a=1&Signature=xyz" gives end 3, then start 4 and end 17, the size, which ends the loop. An
    // empty input returns an empty string in the first round.
    const std::size_t end = std::min(encoded.find('&', start), encoded.size());
    std::string_view pair = encoded.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    // The name and its "=" stay readable; just the value is replaced.
    if (eq != std::string_view::npos && IsSecretParam(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1)).append(kMask);
    } else {
      out.append(pair);
    }
    if (end == encoded.size()) return out;
    out += '&';
    start = end + 1;
  }
}

std::string RedactUrl(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  const std::size_t hash = url.find('#', q);
  std::string out(url.substr(0, q + 1));
  // Without a fragment npos is passed on as the length, meaning the rest of the text. In "h?a=1#f"
  // q is 1 and hash is 5, so the length is 3 and "a=1" is redacted; the fragment is appended
  // unchanged.
  out += RedactParams(url.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1));
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

// Masks secret parameters wherever a URL with a query appears in a text,
// such as a transport error that quotes the URL it failed to reach.
std::string RedactParamsInText(std::string text) {
  for (std::string_view name : {"Signature", "Token", "SecretId"}) {
    for (const char lead : {'?', '&'}) {
      // The leading "?" or "&" ties the match to a whole parameter name, so "&MyToken=" is not
      // taken for "Token=".
      const std::string key = lead + std::string(name) + "=";
      // The key stays in the text after its value is masked, so the search resumes one character
      // further on; starting again at pos would find the same match forever.
      for (std::size_t pos = text.find(key); pos != std::string::npos;
           pos = text.find(key, pos + 1)) {
        const std::size_t start = pos + key.size();
        // The value ends at the next parameter, a fragment, a quote or white space, or else at the
        // end of the text.
        const std::size_t end = std::min(text.find_first_of("&#\" \r\n", start), text.size());
        text.replace(start, end - start, kMask);
      }
    }
  }
  return text;
}

bool IsFormBody(const platform::HttpHeaders& headers) {
  const std::string ct = headers.Value("Content-Type");
  // A prefix test, so that a value with a trailing "; charset=utf-8" counts as a form too.
  return ct.rfind("application/x-www-form-urlencoded", 0) == 0;
}

std::string DumpHeaders(const platform::HttpHeaders& headers) {
  std::string out;
  for (const auto& [name, value] : headers.fields()) {
    out += fmt::format("{}: {}\r\n", name, IsSecretHeader(name) ? kMask : value);
  }
  return out;
}

std::string DumpRequest(const platform::HttpRequest& r) {
  // Each dumped header brings its own line break, so the extra one in the format makes the blank
  // line before the body.
  return fmt::format("{} {} HTTP/1.1\r\n{}\r\n{}", r.method, RedactUrl(r.url),
                     DumpHeaders(r.headers), IsFormBody(r.headers) ? RedactParams(r.body) : r.body);
}

std::string DumpResponse(const platform::HttpResponse& r) {
  std::string out = fmt::format("{} {}\r\n{}\r\n", r.proto.empty() ? "HTTP/1.1" : r.proto, r.status,
                                DumpHeaders(r.headers));
  // Event streams and binary replies are shown by their headers alone, to keep their bodies out of
  // the log.
  auto ct = r.headers.Get("Content-Type");
  if (ct != std::optional<std::string>("text/event-stream") &&
      ct != std::optional<std::string>("application/octet-stream")) {
    out += r.body;
  }
  return out;
}

// Replaces an encoded body by its decoded form. A body that does not decode,
// or decodes to more than a reply may hold, is kept as a read failure,
// reported when the body is read.
platform::Status DecompressBodyReader(platform::HttpResponse& reply) {
  const std::string encoding = reply.headers.Value("Content-Encoding");
  if (encoding.empty()) return {};
  platform::Result<std::string> decoded = std::string();
  if (encoding == "gzip") {
    // A bad gzip header fails the call at once, whereas damage found while decoding is stored in
    // body_error below.
    if (auto header = platform::CheckGzipHeader(reply.body); !header.ok()) return header;
    decoded = platform::GunzipAll(reply.body, kMaxReplyBytes);
  } else if (encoding == "deflate") {
    decoded = platform::InflateRaw(reply.body, kMaxReplyBytes);
  } else {
    return platform::Error(fmt::format("Content-Encoding not support: {}", encoding));
  }
  if (decoded.ok()) {
    reply.body = std::move(decoded).value();
  } else if (!reply.body_error) {
    reply.body_error = decoded.error();
  }
  // Removed after a failed decoding as well, so that later code does not try to decode the body
  // again.
  reply.headers.Del("Content-Encoding");
  return {};
}

// Collects the string parameters that are set, in visiting order; the empty overloads let numbers
// and booleans pass without a trace.
class StringParamCollector final : public http::ParamVisitor {
 public:
  std::vector<std::pair<std::string, std::string>> strings;
  void Visit(std::string_view name, const std::optional<std::string>& v) override {
    if (v) strings.emplace_back(std::string(name), *v);
  }
  void Visit(std::string_view, const std::optional<std::int64_t>&) override {}
  void Visit(std::string_view, const std::optional<std::uint64_t>&) override {}
  void Visit(std::string_view, const std::optional<bool>&) override {}
  void Visit(std::string_view, const std::optional<double>&) override {}
};

// The headers every request of the service-keyed style carries, before the
// caller's own and the signature.
platform::HttpHeaders V3BaseHeaders(const http::Request& request, const std::string& language,
                                    const std::string& region, const std::string& token,
                                    bool skip_sign) {
  const http::StringMap& params = request.GetParams();
  // Timestamp and RequestClient are read from the request's parameters, so Send must have
  // completed those first; a missing one gives an empty header.
  auto param = [&](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  platform::HttpHeaders headers;
  // Fills the place of the signature; on the signed path SendV3 sets Authorization once the
  // signature is known.
  if (skip_sign) headers.Set("Authorization", "SKIP");
  headers.Set("Host", request.GetDomain());
  headers.Set("X-QX-Action", request.GetAction());
  headers.Set("X-QX-Version", request.GetVersion());
  headers.Set("X-QX-Timestamp", param("Timestamp"));
  headers.Set("X-QX-RequestClient", param("RequestClient"));
  headers.Set("X-QX-Language", language);
  if (!region.empty()) headers.Set("X-QX-Region", region);
  if (!token.empty()) headers.Set("X-QX-Token", token);
  // A starting value that the octet-stream paths replace in SendV3.
  headers.Set("Content-Type", request.GetHttpMethod() == "GET" ? "application/x-www-form-urlencoded"
                                                               : "application/json");
  return headers;
}

// The octet-stream body a caller set on a common request, with all the
// caller's headers copied into `headers`; none when it set no such body.
std::optional<std::string> CallerOctetStreamBody(const http::Request& request,
                                                 platform::HttpHeaders& headers) {
  const auto* common = dynamic_cast<const http::CommonRequest*>(&request);
  if (common == nullptr) return std::nullopt;
  const auto& caller = request.GetHeader();
  auto ct = caller ? caller->find("Content-Type") : http::StringMap::const_iterator();
  // The test of caller must come first: without headers ct is a default iterator that must not be
  // compared or dereferenced.
  if (caller && ct != caller->end() && ct->second == "application/octet-stream" &&
      common->GetOctetStreamBody()) {
    for (const auto& [name, value] : *caller) headers.Set(name, value);
    return *common->GetOctetStreamBody();
  }
  return std::nullopt;
}

// The body of an octet-stream request, its string parameters moved into
// "X-<SERVICE>-<name>" headers.
std::string ParamsAsHeadersBody(const http::Request& request, platform::HttpHeaders& headers) {
  StringParamCollector collector;
  request.VisitParams(collector);
  const std::string service = Upper(request.GetService());
  for (const auto& [name, value] : collector.strings) {
    // For a service "abc", a string parameter "Name" becomes the header "X-ABC-Name".
    headers.Set(fmt::format("X-{}-{}", service, name), value);
  }
  headers.Set("Content-Type", "application/octet-stream");
  return request.GetBody();
}

// The query string of a GET request, without the parameters sent as headers.
platform::Result<std::string> V3Query(http::Request& request) {
  if (auto s = http::ConstructParams(request); !s.ok()) return s.error();
  // The names are erased from a copy, so the request keeps its full parameters. Nonce goes as
  // well, although V3BaseHeaders sends no header for it.
  http::StringMap copy = request.GetParams();
  for (const char* k : {"Action", "Version", "Nonce", "Region", "RequestClient", "Timestamp"}) {
    copy.erase(k);
  }
  return http::GetUrlQueriesEncoded(copy);
}

}  // namespace

platform::Result<platform::HttpResponse> HttpClient::Do(const platform::HttpRequest& request,
                                                        const platform::Context& context) const {
  // Built anew for each send, so every retry gets the full timeout, while the context is shared by
  // all of them and bounds the whole call.
  platform::CallOptions options;
  options.timeout = timeout;
  options.context = context;
  options.proxy = proxy;
  options.max_reply_bytes = kMaxReplyBytes;
  return transport->RoundTrip(request, options);
}

bool IsProtectedHeader(std::string_view name) {
  return std::find(kProtected.begin(), kProtected.end(), name) != kProtected.end();
}

// Formats 16 random bytes as 32 upper-case hex digits in groups of 8, 4, 4, 4 and 12. A failure of
// the random source is returned and no weaker source is tried.
platform::Result<std::string> RandomClientToken() {
  auto bytes = platform::SecureRandomBytes(16);
  if (!bytes.ok()) return bytes.error();
  std::string_view b = *bytes;
  return fmt::format(
      "{}-{}-{}-{}-{}", platform::HexEncodeUpper(b.substr(0, 4)),
      platform::HexEncodeUpper(b.substr(4, 2)), platform::HexEncodeUpper(b.substr(6, 2)),
      platform::HexEncodeUpper(b.substr(8, 2)), platform::HexEncodeUpper(b.substr(10, 6)));
}

Client::Client()
    : profile_(profile::NewClientProfile()),
      logger_(NewStderrLogger()),
      clock_(platform::SystemClock()),
      sleeper_(platform::RealSleeper()),
      nonce_gen_(std::random_device{}()) {
  // A second handle on the profile's HTTP settings, read by the send methods; it has to change
  // whenever profile_ does, as WithProfile does.
  http_profile_ = profile_->http_profile;
  http_client_.transport = platform::NewCurlTransport();
}

// Replaces the transport and logger too, so a custom one has to be set after this call.
Client& Client::Init(std::string region) {
  http_client_.transport = platform::NewCurlTransport();
  region_ = std::move(region);
  sign_method_ = "QX3-HMAC-SHA256";
  debug_ = false;
  logger_ = NewStderrLogger();
  return *this;
}

// Null is accepted: the send methods then go on with empty credential fields.
Client& Client::WithCredential(std::shared_ptr<CredentialIface> credential) {
  credential_ = std::move(credential);
  return *this;
}

Client& Client::WithProfile(std::shared_ptr<profile::ClientProfile> profile) {
  // A null profile means the defaults. Missing HTTP settings are filled in on the profile object
  // itself, which the caller may share.
  profile_ = profile ? std::move(profile) : profile::NewClientProfile();
  if (!profile_->http_profile) profile_->http_profile = profile::NewHttpProfile();
  // A region breaker is never attached (DisableRegionBreaker or not): requests
  // always go to the configured host.
  sign_method_ = profile_->sign_method;
  unsigned_payload_ = profile_->unsigned_payload;
  debug_ = profile_->debug;
  http_profile_ = profile_->http_profile;
  // A negative timeout is taken as zero. This overwrites an earlier WithRequestTimeout.
  http_client_.timeout = std::chrono::seconds(std::max(0, http_profile_->req_timeout));
  if (!http_profile_->proxy.empty()) {
    // A proxy that cannot be used is logged and does not stop the set-up, since this method has no
    // way to return an error.
    if (auto valid = platform::ValidateProxyUrl(http_profile_->proxy); !valid.ok()) {
      logger_->Printf(fmt::format("Cannot use proxy: {}", valid.error().Message()));
    } else if (!http_client_.transport || !http_client_.transport->SupportsProxy()) {
      logger_->Printf("Cannot set proxy: the http client's transport does not support proxies");
    } else {
      http_client_.proxy = http_profile_->proxy;
    }
  }
  return *this;
}

Client& Client::WithLogger(std::shared_ptr<Logger> logger) {
  logger_ = std::move(logger);
  return *this;
}
Client& Client::WithClock(std::shared_ptr<platform::Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}
Client& Client::WithSleeper(std::shared_ptr<platform::Sleeper> sleeper) {
  sleeper_ = std::move(sleeper);
  return *this;
}
// When the profile names a proxy, set the transport before WithProfile, which checks proxy support
// on the transport present at that moment.
Client& Client::WithHttpTransport(std::shared_ptr<platform::HttpTransport> transport) {
  http_client_.transport = std::move(transport);
  return *this;
}
// Takes milliseconds, finer than the whole seconds of the profile.
Client& Client::WithRequestTimeout(std::chrono::milliseconds timeout) {
  http_client_.timeout = timeout;
  return *this;
}
Client& Client::WithRequestClient(std::string request_client) {
  request_client_ = std::move(request_client);
  return *this;
}

Client& Client::WithSignatureRedactor(std::shared_ptr<platform::Redactor> redactor) {
  signatures_ = std::move(redactor);
  return *this;
}

// The first non-empty of the two profile fields wins, then the build's default.
std::string Client::BackupEndpoint() const {
  if (!profile_->backup_endpoint.empty()) return profile_->backup_endpoint;
  if (!profile_->backup_end_point.empty()) return profile_->backup_end_point;
  return build::kDefaultBackupEndpoint;
}

std::uint64_t Client::NextNonce() {
  // Drawing a number changes the generator's state, so concurrent calls must take turns.
  std::lock_guard lock(nonce_mu_);
  // The shift clears the top bit, so the result is at most 2^63 - 1 and also fits a signed 64-bit
  // integer.
  return nonce_gen_() >> 1;
}

// Fills just the fields the request left empty, so its own values win over the profile's. For the
// host, a configured endpoint comes before the service's domain.
void Client::CompleteRequest(http::Request& request) const {
  if (request.GetScheme().empty()) request.SetScheme(http_profile_->scheme);
  if (request.GetRootDomain().empty()) request.SetRootDomain(http_profile_->root_domain);
  if (request.GetDomain().empty()) {
    request.SetDomain(!http_profile_->endpoint.empty()
                          ? http_profile_->endpoint
                          : request.GetServiceDomain(request.GetService()));
  }
  if (request.GetHttpMethod().empty()) request.SetHttpMethod(http_profile_->req_method);
  if (profile_->unsafe_retry_on_connection_failure) {
    // The caller's headers are copied and set again with the key added, so the others survive.
    http::StringMap header = request.GetHeader().value_or(http::StringMap{});
    header["X-Idempotency-Key"] = "x";
    request.SetHeader(std::move(header));
  }
}

// What counts is that the request type has a client token field, filled or not; the token lets a
// repeated send be recognised as the same operation.
bool Client::IsRetryable(http::Request& request) { return request.ClientTokenField() != nullptr; }

platform::Status Client::SafeInjectClientToken(http::Request& request) {
  std::optional<std::string>* token = request.ClientTokenField();
  // A token chosen by the caller is kept; an empty string counts as not set.
  if (token == nullptr || (token->has_value() && !(*token)->empty())) return {};
  auto fresh = RandomClientToken();
  if (!fresh.ok()) return fresh.error();
  *token = *fresh;
  return {};
}

platform::Status Client::Send(http::Request& request, http::Response& response) {
  CompleteRequest(request);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  http::CompleteCommonParams(request, region_, request_client_, now, NextNonce());
  // The token is needed just when some retry is enabled. It has to be in place before signing,
  // because it is part of the request and must be the same in each send.
  if (profile_->network_failure_max_retries > 0 || profile_->rate_limit_exceeded_max_retries > 0) {
    if (auto s = SafeInjectClientToken(request); !s.ok()) return s;
  }
  if (request.GetSkipSign()) return SendWithoutSignature(request, response);
  return SendWithSignature(request, response);
}

platform::Status Client::SendWithSignature(http::Request& request, http::Response& response) {
  // Every other method name, an unknown one included, goes to the V3 path.
  if (sign_method_ == "HmacSHA1" || sign_method_ == "HmacSHA256") {
    return SendWithSignatureV1(request, response);
  }
  return SendWithSignatureV3(request, response);
}

platform::Status Client::SendWithSignatureV3(http::Request& request, http::Response& response) {
  return SendV3(request, response, /*skip_sign=*/false);
}

platform::Status Client::SendWithoutSignature(http::Request& request, http::Response& response) {
  return SendV3(request, response, /*skip_sign=*/true);
}

platform::Status Client::SendV3(http::Request& request, http::Response& response, bool skip_sign) {
  CredentialTriple cred;
  if (credential_) {
    // An unsigned request has no use for the keys, so the token alone is fetched.
    if (skip_sign) {
      cred.token = credential_->GetToken();
    } else {
      cred = credential_->GetCredential();
    }
  }
  const std::string method = request.GetHttpMethod();
  platform::HttpHeaders headers =
      V3BaseHeaders(request, profile_->language, region_, cred.token, skip_sign);

  // An optional, so that an empty octet-stream body still differs from having none and is not
  // replaced by JSON below.
  std::optional<std::string> raw = CallerOctetStreamBody(request, headers);
  // Applied over the base headers but before signing, so that the signature is computed from the
  // final Content-Type and Host. Without a signature the caller cannot replace Content-Type.
  if (const auto& extra = request.GetHeader()) {
    for (const auto& [name, value] : *extra) {
      if (IsProtectedHeader(name) || (skip_sign && name == "Content-Type")) {
        logger_->Printf(fmt::format("Skip header \"{}\": can not specify built-in header", name));
        continue;
      }
      headers.Set(name, value);
    }
  }
  // Runs after the caller's headers, so its Content-Type has the last word; a body already taken
  // from the caller is left alone.
  if (!raw && request.GetContentType() == "application/octet-stream") {
    raw = ParamsAsHeadersBody(request, headers);
  }

  std::string query;
  // Built once and used for both the signature and the URL, as the two must agree to the byte.
  if (method == "GET") {
    KAVREL_ASSIGN_OR_RETURN(query, V3Query(request));
  }

  std::string payload;
  // Just POST carries a payload; for other methods it stays empty and is signed as such.
  if (method == "POST") {
    if (raw) {
      payload = std::move(*raw);
    } else {
      auto body = http::ToJsonBody(request);
      if (!body.ok()) return body.error();
      payload = std::move(body).value();
    }
  }

  if (!skip_sign) {
    SignInput in;
    in.method = method;
    in.canonical_query = query;
    // Content type, host and timestamp are read back from the headers, so that what is signed is
    // what is sent.
    in.content_type = headers.Value("Content-Type");
    in.host = headers.Value("Host");
    in.payload = payload;
    in.timestamp = headers.Value("X-QX-Timestamp");
    in.service = request.GetService();
    in.secret_id = cred.secret_id;
    in.secret_key = cred.secret_key;
    in.unsigned_payload = unsigned_payload_;
    Signature sig = SignQX3(in);
    // Handed over before the request leaves, so the redactor knows the signature by the time
    // anything about the send is logged.
    if (signatures_) signatures_->AddSignature(sig.signature);
    if (unsigned_payload_) headers.Set("X-QX-Content-SHA256", std::string(kUnsignedPayload));
    headers.Set("Authorization", sig.authorization);
  } else if (unsigned_payload_) {
    headers.Set("X-QX-Content-SHA256", std::string(kUnsignedPayload));
  }

  platform::HttpRequest http_request;
  http_request.method = method;
  http_request.url =
      fmt::format("{}://{}{}", request.GetScheme(), request.GetDomain(), request.GetPath());
  if (!query.empty()) http_request.url += "?" + query;
  http_request.headers = std::move(headers);
  http_request.body = std::move(payload);
  // A malformed request is returned here, before any send or retry.
  if (auto s = platform::ValidateHttpRequest(http_request); !s.ok()) return s;
  return finish(http_request, request, response);
}

platform::Status Client::SendWithSignatureV1(http::Request& request, http::Response& response) {
  // Has to be set before SignV1, which computes the signature over the parameters.
  request.GetParams()["Language"] = profile_->language;
  if (auto s = http::ConstructParams(request); !s.ok()) return s;
  CredentialTriple cred = credential_ ? credential_->GetCredential() : CredentialTriple{};
  // Leaves the signature among the parameters, so the URL and the body are taken from the request
  // after this call; taken earlier they would lack it.
  SignV1(request.GetParams(), request.GetHttpMethod(), request.GetDomain(), request.GetPath(),
         sign_method_, cred.secret_id, cred.secret_key, cred.token);
  if (signatures_) signatures_->AddSignature(request.GetParams()["Signature"]);
  platform::HttpRequest http_request;
  http_request.method = request.GetHttpMethod();
  http_request.url = request.GetUrl();
  http_request.body = request.GetBodyReader();
  if (http_request.method == "POST") {
    http_request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  // V1 signs no headers, so these can be added after the signature.
  if (const auto& extra = request.GetHeader()) {
    for (const auto& [name, value] : *extra)
      http_request.headers.Set(platform::CanonicalHeaderName(name), value);
  }
  if (auto s = platform::ValidateHttpRequest(http_request); !s.ok()) return s;
  return finish(http_request, request, response);
}

platform::Status Client::finish(const platform::HttpRequest& http_request, http::Request& request,
                                http::Response& response) {
  // The same built request serves all sends; the reply is parsed once, after both retry loops have
  // ended.
  auto reply = SendWithRateLimitRetry(http_request, request.GetContext(), IsRetryable(request));
  if (!reply.ok()) return reply.error();
  return http::ParseFromHttpResponse(*reply, response);
}

platform::Result<platform::HttpResponse> Client::SendWithRateLimitRetry(
    const platform::HttpRequest& request, const platform::Context& context, bool retryable) {
  // Counts retries, not sends: 3 allows four sends, and a negative setting allows one.
  const int max = std::max(0, profile_->rate_limit_exceeded_max_retries);
  // Up to `max` more sends while the service answers that the rate limit is
  // exceeded. A pause cut short by the request's context ends the retries
  // with the service's last answer.
  platform::RetryPolicy policy(max + 1);
  policy
      .WithPauseSchedule(profile_->rate_limit_exceeded_retry_duration
                             ? profile_->rate_limit_exceeded_retry_duration
                             : profile::DurationFunc(profile::ExponentialBackoff))
      .RetryIf([](const platform::Error& error) {
        return error.kind() == platform::ErrorKind::kRateLimited;
      })
      .ObservePauses([&](int i, const platform::Error& error, std::chrono::nanoseconds pause) {
        if (!debug_) return;
        logger_->Printf(
            fmt::format("[WARN] rate limit exceeded, retrying ({}/{}) in {} seconds: {}", i, max,
                        Seconds(pause), error.Message()));
      });
  std::optional<platform::HttpResponse> answer;
  const platform::RetryOutcome outcome =
      platform::RunWithRetries(context, *sleeper_, policy, [&](int) -> platform::Status {
        // Each round starts the network loop afresh with its full count: with 3 rate-limit and 2
        // network retries, up to 4 * 3 = 12 sends can happen.
        auto reply = SendWithNetworkFailureRetry(request, context, retryable);
        if (!reply.ok()) return reply.error();
        // Decoding comes before TryReadErr, which looks for the service's error in the reply; that
        // error is what RetryIf tests, so a rate-limit answer has to become an error here.
        KAVREL_RETURN_IF_ERROR(DecompressBodyReader(*reply));
        KAVREL_RETURN_IF_ERROR(http::TryReadErr(*reply));
        answer = std::move(reply).value();
        return platform::Status::Ok();
      });
  if (!outcome.ok()) return *outcome.error;
  // answer is set on the path that returns Ok, so a good outcome guarantees it holds a reply.
  return std::move(*answer);
}

platform::Result<platform::HttpResponse> Client::SendWithNetworkFailureRetry(
    const platform::HttpRequest& request, const platform::Context& context, bool retryable) {
  // A request that is not safe to repeat gets 0 retries whatever the profile says, and so a single
  // send.
  const int max = retryable ? std::max(0, profile_->network_failure_max_retries) : 0;
  // Up to `max` more sends of a request that is safe to repeat, while the
  // transport fails in a way the next send may not (time-out, refused or
  // reset connection, failed name resolution).
  platform::RetryPolicy policy(max + 1);
  policy
      .WithPauseSchedule(profile_->network_failure_retry_duration
                             ? profile_->network_failure_retry_duration
                             : profile::DurationFunc(profile::ExponentialBackoff))
      .RetryIf([](const platform::Error& error) {
        return error.kind() == platform::ErrorKind::kUnavailable ||
               error.kind() == platform::ErrorKind::kDeadlineExceeded;
      })
      .ObservePauses([&](int i, const platform::Error& error, std::chrono::nanoseconds pause) {
        if (!debug_) return;
        // The transport's text quotes the URL, whose query may hold a signature.
        logger_->Printf(
            fmt::format("[WARN] temporary network failure, retrying ({}/{}) in {} seconds: {}", i,
                        max, Seconds(pause), RedactParamsInText(error.Message())));
      });
  std::optional<platform::HttpResponse> answer;
  const platform::RetryOutcome outcome =
      platform::RunWithRetries(context, *sleeper_, policy, [&](int) -> platform::Status {
        auto reply = SendHttp(request, context);
        if (!reply.ok()) return reply.error();
        answer = std::move(reply).value();
        return platform::Status::Ok();
      });
  if (outcome.ok()) return std::move(*answer);
  // If the pause was cut short, that reason is reported instead of the transport's last error,
  // since it is what ended the retries.
  const std::string why = outcome.pause_error ? outcome.pause_error->Message()
                                              : RedactParamsInText(outcome.error->Message());
  // Whatever the transport's error was, the caller sees this one code, with the cause in the
  // message.
  return errors::NewNorvaleCloudSDKError("ClientError.NetworkError",
                                         fmt::format("Fail to get response because {}", why), "");
}

platform::Result<platform::HttpResponse> Client::SendHttp(const platform::HttpRequest& request,
                                                          const platform::Context& context) {
  // Points at the caller's request unless a gateway is set, which saves a copy in the usual case.
  const platform::HttpRequest* to_send = &request;
  platform::HttpRequest rerouted;
  if (!http_profile_->apigw_endpoint.empty()) {
    // The request is const and sent again on a retry, so the new host goes into a copy. URL and
    // Host header change together to name the same host.
    rerouted = request;
    auto url = platform::ReplaceUrlHost(request.url, http_profile_->apigw_endpoint);
    if (!url.ok()) return url.error();
    rerouted.url = *url;
    rerouted.headers.Set("Host", http_profile_->apigw_endpoint);
    to_send = &rerouted;
  }
  if (debug_) logger_->Printf(fmt::format("[DEBUG] http request: {}", DumpRequest(*to_send)));
  auto reply = http_client_.Do(*to_send, context);
  // A failed send has no reply to dump. The body is shown as received, since it is decoded later,
  // in SendWithRateLimitRetry.
  if (debug_ && reply.ok()) {
    logger_->Printf(fmt::format("[DEBUG] http response: {}", DumpResponse(*reply)));
  }
  return reply;
}

}  // namespace kavrel::common
