#include "zub/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/json_nesting.h"
#include "zub/bucket.h"
#include "zub/object.h"
#include "zub/settings.h"

namespace kavrel::zub {
namespace {

class InvalidBucketError final : public platform::ErrorPayload {
 public:
  std::string Message() const override { return kInvalidBucketErr; }
  platform::ErrorKind Kind() const override { return platform::ErrorKind::kInvalidArgument; }
};

bool TokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

platform::Status CheckHeaders(const platform::HttpHeaders& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return TokenChar(static_cast<unsigned char>(c));
        })) {
      return platform::Error(fmt::format("invalid header field name \"{}\"", name));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return platform::Error(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  return platform::Status::Ok();
}

// The request body as the HTTP layer sees it: the caller's stream with the
// length the request declares (none: sent chunked).
class DeclaredLengthBody final : public platform::BodySource {
 public:
  DeclaredLengthBody(std::shared_ptr<platform::BodySource> inner,
                     std::optional<std::uint64_t> length)
      : inner_(std::move(inner)), length_(length) {}
  std::optional<std::uint64_t> Length() const override { return length_; }
  platform::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    return inner_->Read(buffer, size);
  }
  bool CanRewind() const override { return inner_->CanRewind(); }
  platform::Status Rewind() override { return inner_->Rewind(); }

 private:
  std::shared_ptr<platform::BodySource> inner_;
  std::optional<std::uint64_t> length_;
};

std::string TrimLeftSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

// Decodes an "Error" document into the record's fields.
struct ErrorDocument final : XmlUnmarshaler {
  ErrorResponse* target;
  explicit ErrorDocument(ErrorResponse* t) : target(t) {}
  std::string_view XMLName() const override { return "Error"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override {
    target->Code = xmlText(root, "Code");
    target->Msg = xmlText(root, "Message");
    target->Resource = xmlText(root, "Resource");
    target->RequestID = xmlText(root, "RequestId");
    target->TraceID = xmlText(root, "TraceId");
    return platform::Status::Ok();
  }
};

std::shared_ptr<platform::HttpTransport> DefaultTransport() {
  static const auto transport = platform::NewCurlTransport();
  return transport;
}

// Whether a failed exchange ended because of the context: the HTTP client has
// no time limit of its own, so a transport time-out at the context's deadline
// (the transport rounds the time left down to its own resolution) is the
// context's deadline.
bool EndedByContext(const Context& ctx, const platform::Error& error) {
  if (ctx.Done()) return true;
  auto deadline = ctx.Deadline();
  return error.kind() == platform::ErrorKind::kDeadlineExceeded && deadline &&
         *deadline - std::chrono::steady_clock::now() < std::chrono::milliseconds(20);
}

platform::Error ContextError(const Context& ctx) {
  return platform::Error::Make<platform::ContextError>(/*deadline_exceeded=*/!ctx.Cancelled());
}

}  // namespace

// "map[Name:[v1 v2] ...]" with canonical names in sorted order.
std::string HeaderMapText(const platform::HttpHeaders& headers) {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [name, value] : headers.fields()) {
    grouped[canonicalHeaderKey(name)].push_back(value);
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : grouped) {
    if (!first) out += " ";
    first = false;
    out += name + ":[" + fmt::format("{}", fmt::join(values, " ")) + "]";
  }
  return out + "]";
}

// Decimal unsigned 64-bit number; the error text names the input.
std::pair<std::uint64_t, std::optional<std::string>> ParseUint64(std::string_view text) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != text.data() + text.size()) {
    return {0, fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text)};
  }
  if (ec == std::errc::result_out_of_range) {
    return {0, fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", text)};
  }
  return {value, std::nullopt};
}

std::string defaultUserAgent() { return std::string("kavrel-zub-sdk/") + kVersion; }

platform::Error invalidBucketErr() { return platform::Error::Make<InvalidBucketError>(); }

bool isInvalidBucketErr(const platform::Error& error) { return error.Is<InvalidBucketError>(); }

std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!TokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(b) : std::tolower(b));
    upper = c == '-';
  }
  return out;
}

// ---------------------------------------------------------------------------

void QueryEncoder::Add(std::string_view name, std::string_view value) {
  params_.emplace_back(std::string(name), std::string(value));
}

std::string QueryEncoder::Encode() const {
  auto sorted = params_;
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
  out_.Add(canonicalHeaderKey(name), value);
}

void HeaderEncoder::AddSet(const std::optional<platform::HttpHeaders>& set) {
  if (!set) return;
  for (const auto& [name, value] : set->fields()) Add(name, value);
}

// ---------------------------------------------------------------------------

std::string ErrorResponse::Message() const {
  std::string method;
  std::string url;
  int status = 0;
  std::string requestID = RequestID;
  std::string traceID = TraceID;
  if (Response) {
    method = Response->Method;
    DecodedText decoded = decodeURIComponent(Response->URL);
    url = decoded.err ? Response->URL : decoded.text;
    status = Response->StatusCode();
    if (requestID.empty()) requestID = Response->Header().Value("X-Zub-Request-Id");
    if (traceID.empty()) traceID = Response->Header().Value("X-Zub-Trace-Id");
  }
  return fmt::format("{} {}: {} {}(Message: {}, RequestId: {}, TraceId: {})", method, url, status,
                     Code, Msg, requestID, traceID);
}

platform::ErrorKind ErrorResponse::Kind() const {
  const int status = StatusCode();
  if (status == 404) return platform::ErrorKind::kNotFound;
  if (status == 403) return platform::ErrorKind::kPermissionDenied;
  if (status == 429) return platform::ErrorKind::kRateLimited;
  if (status >= 500) return platform::ErrorKind::kUnavailable;
  return platform::ErrorKind::kRejected;
}

platform::ErrorKind RetryError::Kind() const {
  return Errs.empty() ? platform::ErrorKind::kUnknown : Errs.back().kind();
}

std::string RetryError::Message() const {
  std::string out;
  for (std::size_t i = 0; i < Errs.size(); ++i) {
    if (i > 0) out += "; ";
    out += Errs[i].Message();
  }
  return out;
}

std::optional<platform::Error> checkResponse(const std::shared_ptr<Response>& resp) {
  int code = resp->StatusCode();
  if (code >= 200 && code <= 299) return std::nullopt;
  auto err = std::make_shared<ErrorResponse>();
  err->Response = resp;
  const platform::HttpResponse& http = resp->Http;
  if (!http.body_error && !http.body.empty()) {
    ErrorDocument doc(err.get());
    (void)xmlUnmarshal(http.body, doc);
    if (err->Code.empty() &&
        TrimLeftSpaces(resp->Header().Value("Content-Type")).rfind("application/json", 0) == 0) {
      // A body nested too deep is read as no JSON at all.
      auto json = platform::CheckJsonNesting(http.body).ok()
                      ? nlohmann::json::parse(http.body, nullptr, false)
                      : nlohmann::json();
      if (json.is_object()) {
        if (auto c = json.find("code"); c != json.end() && c->is_number_integer()) {
          err->Code = std::to_string(c->get<std::int64_t>());
        }
        if (auto m = json.find("message"); m != json.end() && m->is_string()) {
          err->Msg = m->get<std::string>();
        }
        if (auto r = json.find("request_id"); r != json.end() && r->is_string()) {
          err->RequestID = r->get<std::string>();
        }
      }
    }
  }
  return platform::Error(std::shared_ptr<const platform::ErrorPayload>(std::move(err)));
}

// ---------------------------------------------------------------------------

platform::Result<platform::HttpResponse> HttpClient::Do(const platform::HttpRequest& request,
                                                        const Context& context,
                                                        std::uint64_t maxReplyBytes) const {
  platform::CallOptions options;
  options.context = context;
  options.max_reply_bytes = maxReplyBytes;
  const auto& transport = Transport ? Transport : DefaultTransport();
  return transport->RoundTrip(request, options);
}

Client::Client() : sleeper_(platform::RealSleeper()) {}
Client::~Client() = default;

Client& Client::WithSleeper(std::shared_ptr<platform::Sleeper> sleeper) {
  sleeper_ = std::move(sleeper);
  return *this;
}

std::unique_ptr<Client> NewClient(const BaseURL* uri, std::optional<HttpClient> http) {
  std::unique_ptr<Client> c(new Client());
  c->client = http ? std::move(*http) : HttpClient{};
  if (uri != nullptr) c->BaseURL = *uri;
  if (!c->BaseURL.ServiceURL) {
    auto service = ParseURL("http://" + domains().serviceHost);
    if (service.ok()) c->BaseURL.ServiceURL = std::move(service).value();
  }
  c->UserAgent = defaultUserAgent();
  c->Conf.EnableCRC = true;
  c->Conf.RequestBodyClose = false;
  c->Conf.RetryOpt = RetryOptions{3, std::chrono::nanoseconds(0), false};
  c->Conf.ObjectKeySimplifyCheck = true;
  c->Service.client = c.get();
  c->Bucket = std::make_unique<BucketService>(c.get());
  c->Object = std::make_unique<ObjectService>(c.get());
  c->Batch.client = c.get();
  c->CI.client = c.get();
  return c;
}

platform::Status checkURL(const std::optional<URL>& url) {
  if (!url || url->Scheme.empty() || url->Hostname().empty()) return invalidBucketErr();
  std::string text = url->String();
  if (!RE2::PartialMatch(text, *hostSuffix()) || RE2::PartialMatch(text, *hostPrefix())) {
    return platform::Status::Ok();
  }
  return invalidBucketErr();
}

URL toSwitchHost(const URL& url) {
  if (!RE2::PartialMatch(url.Host, *switchHost())) return url;
  std::string host = url.Hostname();
  std::string port = url.Port();
  const std::string accelerate = domains().accelerate;
  if (host.size() >= accelerate.size() &&
      host.compare(host.size() - accelerate.size(), accelerate.size(), accelerate) == 0) {
    return url;
  }
  std::string primary = domains().primary;
  if (auto colon = primary.find(':'); colon != std::string::npos) primary.resize(colon);
  const std::string oldSuffix = "." + primary;
  if (host.size() >= oldSuffix.size() &&
      host.compare(host.size() - oldSuffix.size(), oldSuffix.size(), oldSuffix) == 0) {
    host.resize(host.size() - oldSuffix.size());
  }
  URL out = url;
  out.Host = host + "." + domains().alternative + (port.empty() ? "" : ":" + port);
  return out;
}

std::string calMD5Digest(std::string_view data) { return platform::Md5(data); }

// ---------------------------------------------------------------------------

platform::Result<Request> Client::newRequest(const Context& ctx, const sendOptions& opt) const {
  (void)ctx;
  KAVREL_RETURN_IF_ERROR(checkURL(opt.baseURL));

  // Query.
  KAVREL_ASSIGN_OR_RETURN(URL ref, ParseURL(opt.uri));
  if (opt.optQuery != nullptr) {
    QueryEncoder query;
    KAVREL_RETURN_IF_ERROR(opt.optQuery->EncodeQuery(query));
    std::string encoded = query.Encode();
    if (!encoded.empty()) {
      ref.RawQuery = ref.RawQuery.empty() ? encoded : fmt::format("{}&{}", ref.RawQuery, encoded);
    }
  }
  URL target = *opt.baseURL;
  if (!ref.RawPath.empty()) target.RawPath = ref.RawPath;
  target.RawQuery = ref.RawQuery;

  Request req;
  req.Http.method = opt.method;
  req.Http.url = target.String();

  // Body.
  std::string md5;
  std::string contentType;
  if (opt.body) {
    req.Body = opt.body;
  } else if (opt.xmlBody != nullptr) {
    pugi::xml_document doc;
    KAVREL_RETURN_IF_ERROR(opt.xmlBody->MarshalXML(doc));
    req.Http.body = xmlBytes(doc);
    md5 = platform::Base64Encode(calMD5Digest(req.Http.body));
    contentType = "application/xml";
    req.ContentLength = static_cast<std::int64_t>(req.Http.body.size());
  }

  // Headers.
  if (opt.optHeader != nullptr) {
    HeaderEncoder headers(req.Http.headers);
    KAVREL_RETURN_IF_ERROR(opt.optHeader->EncodeHeaders(headers));
  }
  if (req.ContentLength == 0) {
    std::string declared = req.Http.headers.Value("Content-Length");
    if (!declared.empty() && declared != "0") {
      std::int64_t length = 0;
      auto [ptr, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
      if (ec == std::errc() && ptr == declared.data() + declared.size() && length > 0) {
        req.ContentLength = length;
      }
    }
  }
  if (!md5.empty()) req.Http.headers.Set("Content-Md5", md5);
  if (!UserAgent.empty() &&
      req.Http.headers.Value("User-Agent").rfind(defaultUserAgent(), 0) != 0) {
    req.Http.headers.Del("User-Agent");
    req.Http.headers.Set("User-Agent", UserAgent);
  }
  if (!contentType.empty() && req.Http.headers.Value("Content-Type").empty()) {
    req.Http.headers.Del("Content-Type");
    req.Http.headers.Set("Content-Type", contentType);
  }
  if (!Host.empty()) req.Http.headers.Set("Host", Host);
  if (Conf.RequestBodyClose) req.Http.headers.Set("Connection", "close");
  KAVREL_RETURN_IF_ERROR(CheckHeaders(req.Http.headers));

  if (req.Body) {
    std::optional<std::uint64_t> length;
    if (req.ContentLength > 0) length = static_cast<std::uint64_t>(req.ContentLength);
    req.Http.body_source = std::make_shared<DeclaredLengthBody>(req.Body, length);
    req.Http.allow_chunked = !length.has_value();
  }
  return req;
}

CallResult Client::doAPI(const Context& ctx, Request& req, const sendOptions& opt,
                         bool closeBody) const {
  Context callCtx = ctx;
  std::function<void()> cancel;
  if (closeBody) std::tie(callCtx, cancel) = Context::WithCancel(ctx);
  struct CancelOnReturn {
    std::function<void()>& fn;
    ~CancelOnReturn() {
      if (fn) fn();
    }
  } cancelOnReturn{cancel};

  auto reply = client.Do(req.Http, callCtx, opt.maxReplyBytes);
  if (!reply.ok()) {
    if (EndedByContext(ctx, reply.error())) return {nullptr, ContextError(ctx)};
    return {nullptr, reply.error()};
  }
  auto resp = std::make_shared<Response>();
  resp->Http = std::move(reply).value();
  resp->Method = req.Http.method;
  resp->URL = req.Http.url;

  if (auto err = checkResponse(resp)) return {resp, *err};

  auto* crc = dynamic_cast<CrcBody*>(req.Body.get());
  if (crc != nullptr && Conf.EnableCRC && crc->VerifyCrc()) {
    std::uint64_t local = crc->Crc64();
    std::string header = resp->Header().Value("x-zub-hash-crc64ecma");
    auto [remote, parseErr] = ParseUint64(header);
    if (local != remote) {
      return {resp,
              platform::Error(
                  platform::ErrorKind::kDataMismatch,
                  fmt::format("verification failed, want:{}, return:{}, x-zub-hash-crc64ecma:{}, "
                              "err:{}, header:{}",
                              local, remote, header, parseErr.value_or("<nil>"),
                              HeaderMapText(resp->Header())))};
    }
  }

  if (opt.resultWriter || opt.result != nullptr) {
    if (resp->Http.body_error) {
      if (ctx.Done()) return {resp, ContextError(ctx)};
      // The reply came but its body could not be read whole.
      return {resp, resp->Http.body_error->WithKind(platform::ErrorKind::kInvalidReply)};
    }
    if (opt.resultWriter) {
      if (platform::Status written = opt.resultWriter(resp->Http.body); !written.ok()) {
        return {resp, written.error().WithKind(platform::ErrorKind::kInvalidReply)};
      }
    } else {
      platform::Status decoded = xmlUnmarshal(resp->Http.body, *opt.result);
      if (!decoded.ok() && !isXmlEmptyError(decoded.error())) {
        return {resp, decoded.error().WithKind(platform::ErrorKind::kInvalidReply)};
      }
    }
  }
  return {resp, std::nullopt};
}

CallResult Client::send(const Context& ctx, const sendOptions& opt) const {
  auto req = newRequest(ctx, opt);
  if (!req.ok()) return {nullptr, req.error()};
  return doAPI(ctx, req.value(), opt, !opt.disableCloseBody);
}

std::pair<std::optional<URL>, bool> Client::CheckRetryable(
    const std::optional<URL>& url, const std::shared_ptr<Response>& resp,
    const std::optional<platform::Error>& err, bool secondLast) const {
  // Without a reply every failure but an invalid endpoint is retried (a
  // request that could not be built fails the same way each time and costs
  // nothing on the wire); with one, only the service's own failure (5xx).
  bool retry =
      err.has_value() && (resp == nullptr ? !isInvalidBucketErr(*err)
                                          : err->kind() == platform::ErrorKind::kUnavailable ||
                                                resp->StatusCode() >= 500);
  if (retry && Conf.RetryOpt.AutoSwitchHost && secondLast && url &&
      (resp == nullptr || resp->Header().Value("X-Zub-Request-Id").empty())) {
    return {toSwitchHost(*url), true};
  }
  return {url, retry};
}

platform::RetryPolicy Client::RequestRetryPolicy(const CallResult& last) const {
  platform::RetryPolicy policy(Conf.RetryOpt.Count);
  if (Conf.RetryOpt.Interval.count() > 0) policy.WithPause(Conf.RetryOpt.Interval);
  policy.RetryIf([this, &last](const platform::Error&) {
    return CheckRetryable(std::nullopt, last.resp, last.err, false).second;
  });
  return policy;
}

CallResult Client::doRetry(const Context& ctx, const sendOptions& opt) const {
  if (opt.body) return send(ctx, opt);
  sendOptions attempt = opt;
  CallResult last;
  const platform::RetryPolicy policy = RequestRetryPolicy(last);
  const int n = policy.max_attempts();
  RetryError retryErr;
  const platform::RetryOutcome outcome =
      platform::RunWithRetries(ctx, *sleeper_, policy, [&](int a) -> platform::Status {
        last = send(ctx, attempt);
        if (!last.err) return platform::Status::Ok();
        retryErr.Errs.push_back(*last.err);
        attempt.baseURL = CheckRetryable(attempt.baseURL, last.resp, last.err, a >= n - 2).first;
        return *last.err;
      });
  // A pause cut short by the context ends the attempts; the reason joins the
  // failures so far.
  if (outcome.pause_error) {
    last = CallResult{};
    last.err = *outcome.pause_error;
    retryErr.Errs.push_back(*last.err);
  }
  if (last.err && !last.err->Is<ErrorResponse>()) {
    last.err = platform::Error::Make<RetryError>(std::move(retryErr));
  }
  return last;
}

CallResult Client::sendBodyWithRetries(
    const Context& ctx, Reader& reader, std::optional<URL> endpoint,
    const std::function<sendOptions(const std::optional<URL>&)>& build) const {
  int n = 1;
  std::int64_t start = 0;
  if (reader.CanSeek()) {
    if (auto pos = reader.Position(); pos.ok()) {
      start = pos.value();
      n = Conf.RetryOpt.Count;
    }
  }
  CallResult last;
  RetryError retryErr;
  platform::RetryPolicy policy(n);
  policy.RetryIf([&](const platform::Error&) {
    return CheckRetryable(std::nullopt, last.resp, last.err, false).second &&
           reader.Seek(start).ok();
  });
  (void)platform::RunWithRetries(ctx, *sleeper_, policy, [&](int a) -> platform::Status {
    last = send(ctx, build(endpoint));
    if (!last.err) return platform::Status::Ok();
    retryErr.Errs.push_back(*last.err);
    endpoint = CheckRetryable(endpoint, last.resp, last.err, a >= policy.max_attempts() - 2).first;
    return *last.err;
  });
  if (last.err && !last.err->Is<ErrorResponse>()) {
    last.err = platform::Error::Make<RetryError>(std::move(retryErr));
  }
  return last;
}

}  // namespace kavrel::zub
