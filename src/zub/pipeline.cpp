/*
 * Turns a SendOptions record into an HTTP request, sends it, judges the reply and repeats failed
 * attempts. NewRequest joins URL, query, body and headers; DoApi runs one exchange and checks
 * status, then upload CRC, then hands over the reply body; Send joins the two. DoRetry repeats
 * requests without a stream, and SendBodyWithRetries repeats streamed uploads after seeking back.
 * Both ask CheckRetryable whether to go on and which endpoint to use next. The outcome travels as
 * a CallResult, which can hold a reply and an error together, and the retry decision depends on
 * which of them are present.
 */
#include "zub/internal/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/json_nesting.h"
#include "zub/client.h"
#include "zub/settings.h"

namespace kavrel::zub::internal {
namespace {

// Has its own type so that IsInvalidBucketError can recognise it without comparing texts.
// CheckRetryable relies on this to stop retrying an endpoint that can never work.
class InvalidBucket final : public platform::ErrorPayload {
 public:
  std::string Message() const override { return kInvalidBucketText; }
  platform::ErrorKind Kind() const override { return platform::ErrorKind::kInvalidArgument; }
};

platform::Status CheckHeaders(const platform::HttpHeaders& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!platform::IsHeaderToken(name)) {
      return platform::Error(fmt::format("invalid header field name \"{}\"", name));
    }
    // The explicit length of 3 is needed to include the NUL, since a plain C string would end
    // before it. A line break in a value would end the header field early.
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
  // Rewinding is left to the inner stream, so the HTTP layer can replay the body only when that
  // stream can.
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
  // Not owned; the record must outlive the decoding.
  ErrorResponse* target;
  explicit ErrorDocument(ErrorResponse* t) : target(t) {}
  std::string_view XMLName() const override { return "Error"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override {
    target->code = XmlText(root, "Code");
    target->msg = XmlText(root, "Message");
    target->resource = XmlText(root, "Resource");
    target->request_id = XmlText(root, "RequestId");
    target->trace_id = XmlText(root, "TraceId");
    return platform::Status::Ok();
  }
};

std::shared_ptr<platform::HttpTransport> DefaultTransport() {
  // Created on first use and shared by every pipeline that was not given a transport.
  // Initialisation of a local static is thread-safe.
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
  // A context that was not cancelled is reported as past its deadline. This also covers the case
  // where EndedByContext accepts a transport time-out shortly before the deadline itself.
  return platform::Error::Make<platform::ContextError>(/*deadline_exceeded=*/!ctx.Cancelled());
}

}  // namespace

// "map[Name:[v1 v2] ...]" with canonical names in sorted order.
std::string HeaderMapText(const platform::HttpHeaders& headers) {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [name, value] : headers.fields()) {
    // Fields with the same canonical name share one bracket, with their values in the order they
    // were added. The map supplies the sorting by name.
    grouped[platform::CanonicalHeaderName(name)].push_back(value);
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
  // Leftover characters are tested before the range, so "12x" is a syntax error, as are "" and
  // "-1". "18446744073709551616" is read to its end and falls through to the range error.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != text.data() + text.size()) {
    return {0, fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text)};
  }
  if (ec == std::errc::result_out_of_range) {
    return {0, fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", text)};
  }
  return {value, std::nullopt};
}

std::string DefaultUserAgent() { return std::string("kavrel-zub-sdk/") + kVersion; }

platform::Error InvalidBucketError() { return platform::Error::Make<InvalidBucket>(); }

bool IsInvalidBucketError(const platform::Error& error) { return error.Is<InvalidBucket>(); }

// Call it only when err is set. ErrorResponse and RetryError have a place for the reply themselves
// and pass through unchanged; other errors that came with a reply are wrapped together with it.
platform::Error CallResult::ErrorWithReply() const {
  const platform::Error& error = *err;
  if (!resp || error.Is<ErrorResponse>() || error.Is<RetryError>()) return error;
  return platform::Error::Make<FailedReply>(error, resp->ToReply());
}

// Any 2xx status gives nullopt. Otherwise the error always carries the reply, method and URL,
// while code and message are filled only if the body was read whole and can be decoded.
std::optional<platform::Error> CheckResponse(const Response& resp) {
  int code = resp.StatusCode();
  if (code >= 200 && code <= 299) return std::nullopt;
  auto err = std::make_shared<ErrorResponse>();
  err->reply = resp.ToReply();
  err->method = resp.method;
  err->url = resp.url;
  const platform::HttpResponse& http = resp.http;
  if (!http.body_error && !http.body.empty()) {
    ErrorDocument doc(err.get());
    (void)XmlUnmarshal(http.body, doc);
    // JSON is tried only when the XML reading gave no code. The content type is compared as a
    // prefix, so "application/json; charset=utf-8" counts too.
    if (err->code.empty() &&
        TrimLeftSpaces(resp.Header().Value("Content-Type")).rfind("application/json", 0) == 0) {
      // A body nested too deep is read as no JSON at all.
      auto json = platform::CheckJsonNesting(http.body).ok()
                      ? nlohmann::json::parse(http.body, nullptr, false)
                      : nlohmann::json();
      if (json.is_object()) {
        // The code must be an integer and is stored as text: {"code":404} gives "404". Members of
        // another type are skipped, which avoids a throwing conversion.
        if (auto c = json.find("code"); c != json.end() && c->is_number_integer()) {
          err->code = std::to_string(c->get<std::int64_t>());
        }
        if (auto m = json.find("message"); m != json.end() && m->is_string()) {
          err->msg = m->get<std::string>();
        }
        if (auto r = json.find("request_id"); r != json.end() && r->is_string()) {
          err->request_id = r->get<std::string>();
        }
      }
    }
  }
  return platform::Error(std::shared_ptr<const platform::ErrorPayload>(std::move(err)));
}

// ---------------------------------------------------------------------------

Pipeline::Pipeline(std::optional<URL> bucket_url,
                   std::shared_ptr<platform::HttpTransport> transport)
    : transport_(transport ? std::move(transport) : DefaultTransport()),
      bucket_url_(std::move(bucket_url)),
      user_agent_(DefaultUserAgent()),
      sleeper_(platform::RealSleeper()) {}

platform::Result<platform::HttpResponse> Pipeline::RoundTrip(const platform::HttpRequest& request,
                                                             const Context& context,
                                                             std::uint64_t max_reply_bytes) const {
  platform::CallOptions options;
  options.context = context;
  options.max_reply_bytes = max_reply_bytes;
  return transport_->RoundTrip(request, options);
}

// Scheme and host name must be present. After that, a URL is refused only when its text matches
// the HostSuffix pattern without also matching HostPrefix; one that does not match HostSuffix
// passes.
platform::Status CheckUrl(const std::optional<URL>& url) {
  if (!url || url->scheme.empty() || url->Hostname().empty()) return InvalidBucketError();
  std::string text = url->String();
  if (!RE2::PartialMatch(text, *HostSuffix()) || RE2::PartialMatch(text, *HostPrefix())) {
    return platform::Status::Ok();
  }
  return InvalidBucketError();
}

// Returns the URL unchanged if the host does not fit the SwitchHost pattern or already ends in the
// accelerate domain.
URL ToSwitchHost(const URL& url) {
  if (!RE2::PartialMatch(url.host, *SwitchHost())) return url;
  std::string host = url.Hostname();
  std::string port = url.Port();
  const std::string accelerate = CurrentDomains().accelerate;
  if (host.size() >= accelerate.size() &&
      host.compare(host.size() - accelerate.size(), accelerate.size(), accelerate) == 0) {
    return url;
  }
  std::string primary = CurrentDomains().primary;
  // The configured domain may include a port, but Hostname() has none, so the port must go before
  // the endings are compared.
  if (auto colon = primary.find(':'); colon != std::string::npos) primary.resize(colon);
  const std::string oldSuffix = "." + primary;
  if (host.size() >= oldSuffix.size() &&
      host.compare(host.size() - oldSuffix.size(), oldSuffix.size(), oldSuffix) == 0) {
    host.resize(host.size() - oldSuffix.size());
  }
  URL out = url;
  // The original port is put back. With primary "p.x" and alternative "q.x", a matching host
  // "a.p.x:443" becomes "a.q.x:443".
  out.host = host + "." + CurrentDomains().alternative + (port.empty() ? "" : ":" + port);
  return out;
}

// ---------------------------------------------------------------------------

platform::Result<Request> Pipeline::NewRequest(const SendOptions& opt) const {
  // Comes first because the base URL is dereferenced further down.
  KAVREL_RETURN_IF_ERROR(CheckUrl(opt.base_url));

  // Query.
  KAVREL_ASSIGN_OR_RETURN(URL ref, ParseURL(opt.uri));
  if (opt.query != nullptr) {
    QueryEncoder query;
    KAVREL_RETURN_IF_ERROR(opt.query->EncodeQuery(query));
    std::string encoded = query.Encode();
    if (!encoded.empty()) {
      // Parameters already in the URI stay in front: "/k?x=1" with an encoded "y=2" gives
      // "x=1&y=2".
      ref.raw_query =
          ref.raw_query.empty() ? encoded : fmt::format("{}&{}", ref.raw_query, encoded);
    }
  }
  URL target = *opt.base_url;
  // The URI's path replaces the base URL's path and is not appended to it. The query is replaced
  // as well, even by an empty one.
  if (!ref.raw_path.empty()) target.raw_path = ref.raw_path;
  target.raw_query = ref.raw_query;

  Request req;
  req.http.method = opt.method;
  req.http.url = target.String();

  // Body.
  std::string md5;
  std::string content_type;
  // A stream takes precedence over an XML body. Only the XML body is held in memory, so only it
  // gets an MD5 and a known length here.
  if (opt.body) {
    req.body = opt.body;
  } else if (opt.xml_body != nullptr) {
    pugi::xml_document doc;
    KAVREL_RETURN_IF_ERROR(opt.xml_body->MarshalXML(doc));
    req.http.body = XmlBytes(doc);
    md5 = platform::Base64Encode(platform::Md5(req.http.body));
    content_type = "application/xml";
    req.content_length = static_cast<std::int64_t>(req.http.body.size());
  }

  // Headers.
  if (opt.headers != nullptr) {
    HeaderEncoder headers(req.http.headers);
    KAVREL_RETURN_IF_ERROR(opt.headers->EncodeHeaders(headers));
  }
  // For a stream, the length comes from the Content-Length header the options wrote. Text that is
  // not entirely a positive decimal number is ignored, and the length stays unknown.
  if (req.content_length == 0) {
    std::string declared = req.http.headers.Value("Content-Length");
    if (!declared.empty() && declared != "0") {
      std::int64_t length = 0;
      auto [ptr, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
      if (ec == std::errc() && ptr == declared.data() + declared.size() && length > 0) {
        req.content_length = length;
      }
    }
  }
  if (!md5.empty()) req.http.headers.Set("Content-Md5", md5);
  // A caller's User-Agent is kept only if it begins with the default one; otherwise the pipeline's
  // own takes its place.
  if (req.http.headers.Value("User-Agent").rfind(DefaultUserAgent(), 0) != 0) {
    req.http.headers.Del("User-Agent");
    req.http.headers.Set("User-Agent", user_agent_);
  }
  if (!content_type.empty() && req.http.headers.Value("Content-Type").empty()) {
    req.http.headers.Del("Content-Type");
    req.http.headers.Set("Content-Type", content_type);
  }
  // Runs after the last header is set, so that it covers the caller's headers as well as those
  // added here.
  KAVREL_RETURN_IF_ERROR(CheckHeaders(req.http.headers));

  if (req.body) {
    std::optional<std::uint64_t> length;
    // Without a positive length the body declares none, and chunked transfer is allowed instead.
    if (req.content_length > 0) length = static_cast<std::uint64_t>(req.content_length);
    req.http.body_source = std::make_shared<DeclaredLengthBody>(req.body, length);
    req.http.allow_chunked = !length.has_value();
  }
  return req;
}

namespace {

// The CRC-64 check of an upload body against the reply's
// "x-zub-hash-crc64ecma": nullopt when it matches.
std::optional<platform::Error> CheckBodyCrc(const CrcBody& body, const Response& resp) {
  std::uint64_t local = body.Crc64();
  std::string header = resp.Header().Value("x-zub-hash-crc64ecma");
  auto [remote, parse_error] = ParseUint64(header);
  // A missing or malformed header is read as 0, so it fails the check for any body whose CRC is
  // not 0. The parse error then appears in the message.
  if (local == remote) return std::nullopt;
  return platform::Error(
      platform::ErrorKind::kDataMismatch,
      fmt::format("verification failed, want:{}, return:{}, x-zub-hash-crc64ecma:{}, "
                  "err:{}, header:{}",
                  local, remote, header, parse_error.value_or("<nil>"),
                  HeaderMapText(resp.Header())));
}

// Hands the reply body to the send options' writer, taker or record.
std::optional<platform::Error> TakeReplyBody(const Context& ctx, Response& resp,
                                             const SendOptions& opt) {
  // When nobody asked for the body, an error while reading it is ignored and the call succeeds on
  // its status alone.
  if (!opt.result_writer && !opt.result_taker && opt.result == nullptr) return std::nullopt;
  if (resp.http.body_error) {
    // If the caller's context has ended, that is reported as the cause in place of the read error.
    if (ctx.Done()) return ContextError(ctx);
    // The reply came but its body could not be read whole.
    return resp.http.body_error->WithKind(platform::ErrorKind::kInvalidReply);
  }
  if (opt.result_writer) {
    if (platform::Status written = opt.result_writer(resp.http.body); !written.ok()) {
      return written.error().WithKind(platform::ErrorKind::kInvalidReply);
    }
    return std::nullopt;
  }
  if (opt.result_taker) {
    // The body is moved to avoid copying a large reply, so the response should not be expected to
    // hold it afterwards.
    if (platform::Status taken = opt.result_taker(std::move(resp.http.body)); !taken.ok()) {
      return taken.error().WithKind(platform::ErrorKind::kInvalidReply);
    }
    return std::nullopt;
  }
  platform::Status decoded = XmlUnmarshal(resp.http.body, *opt.result);
  // An empty body is accepted and is no error for the caller.
  if (!decoded.ok() && !IsXmlEmptyError(decoded.error())) {
    return decoded.error().WithKind(platform::ErrorKind::kInvalidReply);
  }
  return std::nullopt;
}

}  // namespace

// Runs a single exchange. Failures before a reply return a null response; later ones return the
// response beside the error, which CheckRetryable uses to tell them apart.
CallResult Pipeline::DoApi(const Context& ctx, Request& req, const SendOptions& opt) const {
  // The exchange ends with this call: whatever the transport still holds
  // for it is let go when the call context is cancelled on return.
  auto [call_ctx, cancel] = Context::WithCancel(ctx);
  // The destructor cancels on every return path, including the early ones. It refers to the cancel
  // function declared just above, which outlives it.
  struct CancelOnReturn {
    std::function<void()>& fn;
    ~CancelOnReturn() {
      if (fn) fn();
    }
  } cancel_on_return{cancel};

  auto reply = RoundTrip(req.http, call_ctx, opt.max_reply_bytes);
  if (!reply.ok()) {
    // Tests the caller's context, not the derived one, which is cancelled only when this function
    // returns.
    if (EndedByContext(ctx, reply.error())) return {nullptr, ContextError(ctx)};
    return {nullptr, reply.error()};
  }
  auto resp = std::make_shared<Response>();
  resp->http = std::move(reply).value();
  resp->method = req.http.method;
  resp->url = req.http.url;

  // The status is judged first, so the body of an error reply never reaches the writer, taker or
  // record meant for a successful one.
  if (auto err = CheckResponse(*resp)) return {resp, *err};

  const auto* crc = dynamic_cast<const CrcBody*>(req.body.get());
  // Checked before the reply body is handed over, so a corrupted upload is not reported through a
  // filled result. Bodies that are not a CrcBody skip this step.
  if (crc != nullptr && config_.enable_crc && crc->VerifyCrc()) {
    if (auto mismatch = CheckBodyCrc(*crc, *resp)) return {resp, *mismatch};
  }
  if (auto taken = TakeReplyBody(ctx, *resp, opt)) return {resp, *taken};
  return {resp, std::nullopt};
}

// Builds the request anew on each call, so a changed endpoint takes effect on the next attempt. A
// request that cannot be built returns without a reply.
CallResult Pipeline::Send(const Context& ctx, const SendOptions& opt) const {
  auto req = NewRequest(opt);
  if (!req.ok()) return {nullptr, req.error()};
  return DoApi(ctx, req.value(), opt);
}

// Returns the endpoint for the next attempt and whether there should be one. Callers that pass no
// URL and false for second_last get the plain retry decision, since the host cannot switch then.
std::pair<std::optional<URL>, bool> Pipeline::CheckRetryable(const std::optional<URL>& url,
                                                             const CallResult& last,
                                                             bool second_last) const {
  // Without a reply every failure but an invalid endpoint is retried (a
  // request that could not be built fails the same way each time and costs
  // nothing on the wire); with one, only the service's own failure (5xx).
  const auto& resp = last.resp;
  const auto& err = last.err;
  bool retry =
      err.has_value() && (resp == nullptr ? !IsInvalidBucketError(*err)
                                          : err->kind() == platform::ErrorKind::kUnavailable ||
                                                resp->StatusCode() >= 500);
  // The host is switched only late in the attempts, and only if no reply came or the reply lacks a
  // request id. A reply with that id shows the endpoint was reached, so the URL stays.
  if (retry && config_.retry.auto_switch_host && second_last && url &&
      (resp == nullptr || resp->Header().Value("X-Zub-Request-Id").empty())) {
    return {ToSwitchHost(*url), true};
  }
  return {url, retry};
}

// The policy keeps a reference to last. The caller must keep that object alive and store each
// result in it before returning the attempt's status, or the decision rests on stale data.
platform::RetryPolicy Pipeline::RequestRetryPolicy(const CallResult& last) const {
  platform::RetryPolicy policy(config_.retry.count);
  if (config_.retry.interval.count() > 0) policy.WithPause(config_.retry.interval);
  policy.RetryIf([this, &last](const platform::Error&) {
    return CheckRetryable(std::nullopt, last, false).second;
  });
  return policy;
}

namespace {

// The outcome of a request's attempts: the last attempt's, with the errors
// of all of them when it failed without a reply of the service's own.
CallResult FinishAttempts(CallResult last, RetryError failures) {
  // An ErrorResponse is kept as it is, because it already describes the service's answer. Any
  // other failure is replaced by a RetryError holding the collected errors and the last reply, if
  // there was one.
  if (last.err && !last.err->Is<ErrorResponse>()) {
    if (last.resp) failures.last_reply = last.resp->ToReply();
    last.err = platform::Error::Make<RetryError>(std::move(failures));
  }
  return last;
}

}  // namespace

CallResult Pipeline::DoRetry(const Context& ctx, const SendOptions& opt) const {
  // A stream is used up by reading it and nothing here seeks it back, so such a request gets one
  // attempt. SendBodyWithRetries is the path that can repeat it.
  if (opt.body) return Send(ctx, opt);
  // A copy, because the endpoint may change between attempts while the caller's options are const.
  SendOptions attempt = opt;
  CallResult last;
  const platform::RetryPolicy policy = RequestRetryPolicy(last);
  const int n = policy.max_attempts();
  RetryError failures;
  const platform::RetryOutcome outcome =
      platform::RunWithRetries(ctx, *sleeper_, policy, [&](int a) -> platform::Status {
        last = Send(ctx, attempt);
        if (!last.err) return platform::Status::Ok();
        failures.errs.push_back(*last.err);
        // Only the endpoint is used here; the policy decides separately whether to go on. With n =
        // 3, switching is permitted from a = 1 onwards.
        attempt.base_url = CheckRetryable(attempt.base_url, last, a >= n - 2).first;
        return *last.err;
      });
  // A pause cut short by the context ends the attempts; the reason joins the
  // failures so far.
  if (outcome.pause_error) {
    // The earlier reply is dropped, so the result shows the interrupted pause as its cause and not
    // an answer from a previous attempt.
    last = CallResult{};
    last.err = *outcome.pause_error;
    failures.errs.push_back(*last.err);
  }
  return FinishAttempts(std::move(last), std::move(failures));
}

// Sends a streamed body, up to retry.count times if the reader can seek and report its position,
// otherwise once. The build callback supplies new options for each attempt with the current
// endpoint.
CallResult Pipeline::SendBodyWithRetries(
    const Context& ctx, Reader& reader, std::optional<URL> endpoint,
    const std::function<SendOptions(const std::optional<URL>&)>& build) const {
  int n = 1;
  std::int64_t start = 0;
  if (reader.CanSeek()) {
    if (auto pos = reader.Position(); pos.ok()) {
      // Retries return to where the reader stood at the start, which need not be 0: a reader
      // handed over at offset 100 is resent from 100.
      start = pos.value();
      n = config_.retry.count;
    }
  }
  CallResult last;
  RetryError failures;
  platform::RetryPolicy policy(n);
  policy.RetryIf([&](const platform::Error&) {
    // The seek is part of the decision and runs only after a retryable failure. If it fails there
    // is no further attempt, as the rest of the stream would be sent as if it were the whole body.
    return CheckRetryable(std::nullopt, last, false).second && reader.Seek(start).ok();
  });
  (void)platform::RunWithRetries(ctx, *sleeper_, policy, [&](int a) -> platform::Status {
    last = Send(ctx, build(endpoint));
    if (!last.err) return platform::Status::Ok();
    failures.errs.push_back(*last.err);
    // Updates the local endpoint that the next build call receives.
    endpoint = CheckRetryable(endpoint, last, a >= policy.max_attempts() - 2).first;
    return *last.err;
  });
  return FinishAttempts(std::move(last), std::move(failures));
}

}  // namespace kavrel::zub::internal
