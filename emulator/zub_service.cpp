/*
 * Answers object-storage requests arriving over HTTP and lets a test script how they fail. A
 * request is parsed into its target, counted as in flight and matched against the queue of faults;
 * then its signature is checked, a handler is picked from the route table, and the reply is
 * written. The request is put in the log just before its reply goes out. Connection threads run
 * this path side by side, so the fault queue and the in-flight counters share one mutex, which is
 * not held while a request is handled or a fault's delay runs. Paths under "/_emulator/" leave the
 * path early and drive the faults, the log, the counters and bucket creation instead.
 */
#include "emulator/zub_service.h"

#include <openssl/crypto.h>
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

#include "emulator/http_listener.h"
#include "emulator/signature.h"
#include "emulator/zub_ops.h"
#include "emulator/zub_signature.h"

namespace kavrel::emulator::internal {
namespace {

// The most body bytes one record keeps. Record() cuts the text here but stores the full count in
// body_size, so a 1 MiB upload is logged with 65536 bytes of text and a size of 1048576.
constexpr std::size_t kRecordedBody = 64 * 1024;

// What a record costs in memory, roughly: its texts and a fixed overhead.
std::size_t RecordSize(const ZubRecordedRequest& r) {
  // Record() calls this after cutting the body to kRecordedBody, so a large upload weighs no more
  // than its kept part.
  std::size_t n = sizeof r + r.method.size() + r.target.size() + r.host.size() + r.bucket.size() +
                  r.key.size() + r.body.size() + r.error_code.size() + r.request_id.size();
  for (const auto& h : r.headers) n += sizeof h + h.name.size() + h.value.size();
  for (const auto& q : r.query) n += sizeof q + q.first.size() + q.second.size();
  return n;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from `b`
  // as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: std::tolower is undefined for the negative values a plain
  // char may hold for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Makes an id from 12 random bytes. If the random generator fails, a process-wide counter fills
// the first 8 bytes and the rest stay zero, so ids still differ from one another within the
// process.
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

// The error code for a scripted status fault that names none. A status outside the table gets a
// made-up code, so 418 becomes "Error418".
std::string DefaultCode(int status) {
  switch (status) {
    case 400:
      return "InvalidRequest";
    case 403:
      return "AccessDenied";
    case 404:
      return "NoSuchKey";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 429:
      return "SlowDown";
    case 500:
      return "InternalError";
    case 502:
      return "BadGateway";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "GatewayTimeout";
    default:
      return "Error" + std::to_string(status);
  }
}

// An answer to HEAD must carry no body, so it gets neither the XML document nor its Content-Type.
// As head_length stays unset, WriteReply then announces a length of 0.
ZubReply ErrorReply(const ZubError& e, bool head, std::string_view resource,
                    std::string_view request_id) {
  ZubReply r;
  r.status = e.status;
  if (!head) {
    r.body = ErrorXml(e, resource, request_id);
    r.Header("Content-Type", "application/xml");
  }
  return r;
}

// Gives signature refusals one status, 403; only the code and message tell them apart.
ZubError Deny(std::string code, std::string message) {
  return ZubError{403, std::move(code), std::move(message)};
}

// The headers named in the signed list, with every value the request
// carries; refuses an unsigned "x-zub-" header or a list without "host".
std::optional<ZubError> CollectSignedHeaders(const ZubVerifyInput& in, std::string_view header_list,
                                             std::vector<ZubPair>& headers) {
  // The list is split at semicolons, so "host;range" gives two names. An empty list gives none and
  // is refused just below for lacking "host".
  std::vector<std::string> listed;
  {
    std::string_view list = header_list;
    while (!list.empty()) {
      const std::size_t semi = list.find(';');
      listed.emplace_back(list.substr(0, semi));
      if (semi == std::string_view::npos) break;
      list.remove_prefix(semi + 1);
    }
  }
  if (std::find(listed.begin(), listed.end(), "host") == listed.end()) {
    return Deny("AuthorizationHeaderMalformed", "The Host header must be signed.");
  }
  // Names are encoded and lowercased before they are looked up, so the list must hold them in that
  // form. A header sent twice adds two pairs, one for each value. The security token may go
  // unsigned because VerifyZubRequest compares it with the key's own token.
  for (const auto& h : in.headers) {
    const std::string name = Lower(ZubStrictEncode(h.name));
    const bool is_listed = std::find(listed.begin(), listed.end(), name) != listed.end();
    if (is_listed) {
      headers.emplace_back(name, h.value);
    } else if (StartsWith(name, "x-zub-") && name != "x-zub-security-token") {
      return Deny("AccessDenied", "Header " + name + " is not signed.");
    }
  }
  // The list rebuilt from the headers found must equal the client's text exactly. This catches a
  // name that was signed but not sent: with "host;range" and no Range header, only "host" was
  // collected and the texts differ.
  if (ZubNameList(headers) != header_list) {
    return Deny("SignatureDoesNotMatch",
                "The signed header list does not match the request's headers.");
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- signature check

std::optional<ZubError> VerifyZubRequest(const ZubVerifyInput& in) {
  // The checks run from cheap to costly, and the first failure decides the code the client sees:
  // the form of the Authorization header, the time windows' syntax, the key, the clock, the signed
  // lists, the signature and last the token. An empty result means the request is accepted.
  std::vector<std::string> auth_values;
  std::optional<std::string> token;
  // Counted apart from the value, since `token` keeps only the last one sent and a repeated token
  // header must be refused for a temporary key.
  std::size_t token_count = 0;
  for (const auto& h : in.headers) {
    if (EqualsIgnoreCase(h.name, "Authorization")) auth_values.push_back(h.value);
    if (EqualsIgnoreCase(h.name, "x-zub-security-token")) {
      token = h.value;
      ++token_count;
    }
  }
  if (auth_values.empty()) return Deny("AccessDenied", "Request has no Authorization header.");
  if (auth_values.size() > 1)
    return Deny("AccessDenied", "Authorization header sent more than once.");
  auto auth = ParseZubAuthorization(auth_values.front());
  if (!auth) return Deny("AuthorizationHeaderMalformed", "The Authorization header is malformed.");
  if (auth->algorithm != "sha1") {
    return Deny("AuthorizationHeaderMalformed",
                "Unsupported signature algorithm " + auth->algorithm + ".");
  }
  const auto sign_window = ParseZubTimeWindow(auth->sign_time);
  const auto key_window = ParseZubTimeWindow(auth->key_time);
  if (!sign_window || !key_window) {
    return Deny("AuthorizationHeaderMalformed", "The signature time window is malformed.");
  }
  const Key* key = nullptr;
  // The loop runs to the end, so if two keys share an id the last one counts. The pointer leads
  // into `in.keys`, which outlives this call.
  for (const auto& k : in.keys) {
    if (k.secret_id == auth->access_key) key = &k;
  }
  if (key == nullptr) {
    return Deny("InvalidAccessKeyId",
                "The access key id you provided does not exist in our records.");
  }
  // The signature and the key each have a window, and the clock must fit both. The allowed skew
  // widens a window at both ends: with 1000 to 1600 and a skew of 300, times from 700 to 1900
  // pass.
  for (const auto& window : {*sign_window, *key_window}) {
    if (in.now + in.max_skew < window.first) {
      return Deny("RequestTimeTooSkewed", "The signature is not valid yet.");
    }
    if (in.now - in.max_skew > window.second) {
      return Deny("RequestTimeTooSkewed", "The signature has expired.");
    }
  }

  std::vector<ZubPair> headers;
  if (auto refusal = CollectSignedHeaders(in, auth->header_list, headers)) return refusal;
  std::vector<ZubPair> params;
  // The whole query takes part, not just the names the client listed. One parameter missing from
  // the signed list therefore makes the lists differ and the request is refused, whereas an
  // unsigned header is tolerated unless its name starts with "x-zub-".
  for (const auto& [name, value] : in.query)
    params.emplace_back(Lower(ZubStrictEncode(name)), value);
  if (ZubNameList(params) != auth->param_list) {
    return Deny("SignatureDoesNotMatch",
                "The signed parameter list does not match the request's query.");
  }
  const std::string format = ZubFormatText(in.method, in.decoded_path, ZubCanonicalPairs(params),
                                           ZubCanonicalPairs(std::move(headers)));
  const std::string expected =
      ZubSignature(key->secret_key, auth->key_time, ZubStringToSign(auth->key_time, format));
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. It takes equally long wherever the texts differ, which std::string's comparison does
  // not promise.
  if (expected.size() != auth->signature.size() ||
      CRYPTO_memcmp(expected.data(), auth->signature.data(), expected.size()) != 0) {
    return Deny("SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided.");
  }
  // A key without a token is permanent and must come without one; a temporary key needs exactly
  // one header with the matching value. The count is tested before `*token`, so an absent token is
  // never dereferenced.
  if (key->token.empty()) {
    if (token_count > 0) {
      return Deny("InvalidSecurityToken", "A security token was sent for a permanent key.");
    }
  } else if (token_count != 1 || *token != key->token) {
    return Deny("InvalidSecurityToken", "The security token is missing or invalid.");
  }
  return std::nullopt;
}

}  // namespace kavrel::emulator::internal

namespace kavrel::emulator {

using internal::EqualsIgnoreCase;

// ---------------------------------------------------------------- faults

ZubFault ZubFault::Status(int status, std::string code, std::string message) {
  // An empty code or message is kept as it is here; AnswerWithFault fills in DefaultCode and a
  // stock text when the fault is used.
  ZubFault f;
  f.kind = Kind::kStatus;
  f.status = status;
  f.code = std::move(code);
  f.message = std::move(message);
  return f;
}
// The number is stored as text because `code` is a string for the other kinds too; ScriptedReply
// turns it back into a number.
ZubFault ZubFault::Json(int status, std::int64_t code, std::string message) {
  ZubFault f;
  f.kind = Kind::kJson;
  f.status = status;
  f.code = std::to_string(code);
  f.message = std::move(message);
  return f;
}
// Describes a failure sent with HTTP status 200, which a client can notice only by reading the XML
// body.
ZubFault ZubFault::ErrorDocument(std::string code, std::string message) {
  ZubFault f;
  f.kind = Kind::kErrorDocument;
  f.status = 200;
  f.code = std::move(code);
  f.message = std::move(message);
  return f;
}
// Wraps a general fault such as a drop, a delay or a cut-off. It has no reply of its own, so
// unless it drops the connection the request is handled as usual and the fault shapes what comes
// out.
ZubFault::ZubFault(Fault f) : kind(Kind::kProcess), fault(f) {}
// With an empty text, Serve sends the true checksum plus one.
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
// An empty method or path matches any request. The path is compared with the decoded request path,
// leading slash included.
ZubFault& ZubFault::On(std::string m, std::string p) {
  method = std::move(m);
  path = std::move(p);
  return *this;
}
// Clears a value set earlier, so the parameter need only be present, whatever it holds.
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
// Sets how many matching requests the fault serves before TakeFault removes it from the queue.
ZubFault& ZubFault::Times(std::size_t n) {
  times = n;
  return *this;
}
ZubFault& ZubFault::WithFault(const Fault& f) {
  fault.Add(f);
  return *this;
}
// Replaces only the delay, so it combines with any kind: a status fault with a delay waits first
// and then answers.
ZubFault& ZubFault::WithDelay(std::chrono::milliseconds d) {
  fault.delay = d;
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
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const HeaderField& h) { return EqualsIgnoreCase(h.name, name); }));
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

// The server's threads run Handle, which uses the store, the log and the fault queue, so they must
// have ended before those members go.
ZubService::~ZubService() { Stop(); }

platform::Status ZubService::Start() {
  if (server_) return platform::Error("object storage listener already started");
  // The store is opened before the listener starts, so no request can reach a store that is not
  // open yet.
  KAVREL_RETURN_IF_ERROR(store_.Open());
  ServerLimits limits;
  limits.keep_alive_timeout = options_.keep_alive_timeout;
  limits.head_timeout = options_.head_timeout;
  limits.max_connections = options_.max_connections;
  limits.latency = options_.latency;
  // Runs on the thread of a refused connection and bypasses Handle, so such a connection leaves no
  // record and takes no fault. The limit is captured by value because `limits` is moved into the
  // server below. The body is built first, as the head has to state its size.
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
  // Dropping the server lets a later Start try again; while it is set, Start refuses.
  if (!port) {
    server_.reset();
    return port.error();
  }
  // Taken from the listener rather than the options, because a configured port of 0 means that the
  // system chose one.
  port_ = *port;
  return platform::Status::Ok();
}

// May be called again, as the destructor does after an explicit Stop; with no server left it does
// nothing.
void ZubService::Stop() {
  if (server_) {
    server_->Stop();
    server_.reset();
  }
}

// The port is part of the text because ParseHost compares it with the end of the Host header, port
// included.
std::string ZubService::domain() const {
  return options_.zub_domain + ":" + std::to_string(port_.load());
}

void ZubService::AddFault(ZubFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(fault));
}

// Counts uses left, not queue entries: one fault with 3 uses and another with 2 give 5.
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

// "<bucket>.<label>.<region>.<domain>:<port>" with label "zub",
// "zub-internal" or "zub-website".
std::optional<ZubError> ParseHost(const std::string& host, const std::string& domain_with_port,
                                  std::uint16_t port, ZubTarget& p) {
  // Set before any check, so that a refused host still shows in the record and in the error
  // document.
  p.host = host;
  const std::string lower = Lower(host);
  // `domain_with_port` must already be lowercase; Handle passes it so. Only the left side is
  // folded here.
  if (lower == domain_with_port || lower == "127.0.0.1:" + std::to_string(port)) {
    p.service_host = true;
    return std::nullopt;
  }
  const std::string suffix = "." + domain_with_port;
  if (lower.size() <= suffix.size() ||
      lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return ZubError{400, "InvalidURI", "Host " + host + " is not an endpoint of this service."};
  }
  // What stands before the domain must be exactly three parts. For "photos.zub.r1" the dots are at
  // 6 and 10, giving the bucket "photos" and the label "zub". "photos.zub" lacks the second dot,
  // and "my.photos.zub.r1" has a third, so both are refused. The region must not be empty but is
  // not looked at further.
  const std::string front = host.substr(0, host.size() - suffix.size());
  const std::size_t d1 = front.find('.');
  const std::size_t d2 = d1 == std::string::npos ? d1 : front.find('.', d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos ||
      front.find('.', d2 + 1) != std::string::npos || d2 + 1 == front.size()) {
    return ZubError{400, "InvalidURI", "Host " + host + " is not a bucket endpoint."};
  }
  const std::string label = Lower(front.substr(d1 + 1, d2 - d1 - 1));
  if (label != "zub" && label != "zub-internal" && label != "zub-website") {
    return ZubError{400, "InvalidURI", "Host " + host + " is not a bucket endpoint."};
  }
  // Cut from the host as sent, not from the lowercased copy, so ValidBucketName judges the
  // client's own spelling.
  p.bucket = front.substr(0, d1);
  if (!ZubStore::ValidBucketName(p.bucket)) {
    return ZubError{400, "InvalidBucketName", "The specified bucket is not valid."};
  }
  return std::nullopt;
}

// The path and query of the request line, then the Host header.
std::optional<ZubError> ParseTarget(const ZubExchange& ex, const std::string& domain_with_port,
                                    std::uint16_t port, ZubTarget& p) {
  const std::size_t q = ex.target.find('?');
  // Without a '?' the position is npos and the whole target is the path. The raw form is kept next
  // to the decoded one because error documents name the resource as it was sent.
  p.raw_path = ex.target.substr(0, q);
  auto path = ZubPercentDecode(p.raw_path, false);
  auto query = q == std::string::npos ? std::optional<QueryList>(QueryList())
                                      : ZubParseQuery(std::string_view(ex.target).substr(q + 1));
  if (p.raw_path.empty() || p.raw_path.front() != '/' || !path || !query) {
    return ZubError{400, "InvalidURI", "Could not parse the specified URI."};
  }
  p.path = *path;
  // "/a/b.txt" gives the key "a/b.txt", and "/" gives an empty key, which Authenticate does not
  // treat as an object read. The check above guarantees the leading slash, so substr(1) is in
  // range.
  p.key = p.path.substr(1);
  p.query = std::move(*query);
  const auto host = ex.Header("Host");
  // A repeated Host header is refused too, since either value could name the bucket.
  if (!host || ex.HeaderCount("Host") != 1)
    return ZubError{400, "InvalidURI", "A request needs one Host header."};
  return ParseHost(*host, domain_with_port, port, p);
}

// Checks what applies before the route table: the encoding of listed names.
std::optional<ZubError> Dispatch(ZubOperation& op, ZubReply& reply) {
  // An absent or empty encoding-type passes; any value other than "url" is refused before routing,
  // whatever the operation.
  const auto encoding = QueryValue(op.target.query, "encoding-type");
  if (encoding && !encoding->empty() && *encoding != "url") {
    return ZubError{400, "InvalidArgument", "Invalid Encoding Method specified in Request."};
  }
  const ZubHandler handler = RouteZubRequest(op);
  if (handler == nullptr) {
    return ZubError{405, "MethodNotAllowed",
                    "The specified method is not allowed against this resource."};
  }
  return handler(op, reply);
}

// The reply of a fault that answers with a document of its own (JSON error,
// error document with status 200, or any body).
ZubReply ScriptedReply(const ZubFault& fault, std::string_view resource,
                       const std::string& request_id) {
  ZubReply r;
  r.status = fault.status;
  if (fault.kind == ZubFault::Kind::kJson) {
    r.Header("Content-Type", "application/json; charset=utf-8");
    std::int64_t code = 0;
    // Reads back the number that ZubFault::Json stored as text. Text that is not a number leaves
    // the code at 0.
    std::from_chars(fault.code.data(), fault.code.data() + fault.code.size(), code);
    nlohmann::ordered_json j;
    j["code"] = code;
    j["message"] = fault.message;
    j["request_id"] = request_id;
    // The replace handler puts a substitute character for bytes that are not UTF-8; by default
    // dump() would throw on them.
    r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (fault.kind == ZubFault::Kind::kErrorDocument) {
    r.status = 200;
    r.Header("Content-Type", "application/xml");
    r.body = ErrorXml(ZubError{200, fault.code.empty() ? "InternalError" : fault.code,
                               fault.message.empty() ? "Scripted failure." : fault.message},
                      resource, request_id);
  } else {
    if (!fault.content_type.empty()) r.Header("Content-Type", fault.content_type);
    r.body = fault.body;
    // Lets a HEAD request announce the length of the scripted body it does not receive.
    r.head_length = fault.body.size();
  }
  return r;
}

void WriteReply(ZubExchange& ex, const ZubReply& r, const std::string& request_id, bool head,
                std::optional<std::size_t> cut_after) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + " " + StandardReason(r.status) + "\r\n";
  out += "Server: zub-emulator\r\n";
  out += "x-zub-request-id: " + request_id + "\r\n";
  out += "x-zub-trace-id: " + request_id + "\r\n";
  for (const auto& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  // The full length is announced even when the body is cut short: for 100 bytes cut after 10, the
  // client is told 100 and receives 10, which is how it notices the broken reply.
  const std::uint64_t length = head ? r.head_length.value_or(0) : r.body.size();
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  // Decided before the Connection line is written, so that the header agrees with what the server
  // then does. After a cut reply the connection cannot be reused, because the client would take
  // the next reply for the missing bytes.
  if (cut_after || !ex.CanKeepAlive()) ex.Close();
  out += ex.closing() ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head) {
    if (cut_after)
      out.append(r.body, 0, std::min(*cut_after, r.body.size()));
    else
      out += r.body;
  }
  ex.Write(out);
}

// Writes `r`, cut off, held and ended as `fault` says.
void WriteShapedReply(ZubExchange& ex, const ZubReply& r, const std::string& request_id, bool head,
                      const Fault& fault) {
  if (fault.kind != Fault::Kind::kCutOff) {
    WriteReply(ex, r, request_id, head, std::nullopt);
    return;
  }
  WriteReply(ex, r, request_id, head, fault.bytes);
  // The client is left waiting on an open socket for the rest of the body. The wait ends early if
  // it hangs up or the server stops. Without a reset the connection then closes in an orderly way,
  // as WriteReply has already marked it.
  if (fault.hold.count() > 0) ex.Hold(fault.hold);
  if (fault.reset) ex.Reset();
}

}  // namespace

// One storage request from its head to its reply: its record (pushed before
// the reply goes out, so a client that has its answer finds its request in
// the log) and what error replies name.
struct ZubCall {
  explicit ZubCall(ZubExchange& exchange) : ex(exchange) {}

  ZubExchange& ex;
  // Set when the call is created, so the recorded handling time includes a scripted delay and the
  // reading of the body.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  ZubRecordedRequest rec;
  ZubTarget target;
  std::string request_id;
  std::string body;  // what was read of the request body
  bool head = false;

  std::string resource() const { return target.host + target.raw_path; }
};

// Parse → record → fault injection → authentication → route → handler → reply.
void ZubService::Handle(ZubExchange& ex) {
  ZubCall call(ex);
  call.rec.method = ex.method;
  call.rec.target = ex.target;
  call.rec.headers = ex.headers;
  call.rec.request_id = NewId();
  call.request_id = call.rec.request_id;
  call.head = ex.method == "HEAD";

  // The error is kept rather than answered at once, so that whatever was parsed before it gets
  // into the record first.
  const std::optional<ZubError> early = ParseTarget(ex, Lower(domain()), port_.load(), call.target);
  call.rec.host = call.target.host;
  call.rec.bucket = call.target.bucket;
  call.rec.key = call.target.key;
  call.rec.query = call.target.query;
  // Control requests turn off here, before the in-flight count, the fault queue and the log, so
  // that a test's own calls neither use up a fault nor show in what it measures.
  if (!early && call.target.service_host && options_.zub_admin &&
      StartsWith(call.target.path, "/_emulator/")) {
    HandleAdmin(ex, call.target.path, call.request_id);
    return;
  }
  // Held until Handle returns by whichever path, so a request counts as in flight until its reply
  // has been written.
  const std::shared_ptr<void> in_flight = EnterFlight();
  if (early) {
    ex.Close();
    SendError(call, *early);
    return;
  }
  // Taken only once the target is known to be well formed, so a malformed request uses up no
  // fault. It comes before the check for a bucket and before authentication, so a scripted failure
  // needs no valid signature.
  const std::optional<ZubFault> fault = TakeFault(ex.method, call.target);
  if (fault && AnswerWithFault(call, *fault)) return;
  if (call.target.service_host) {
    SendError(call, ZubError{400, "InvalidURI", "Requests must name a bucket in the Host header."});
    return;
  }
  Serve(call, fault);
}

std::shared_ptr<void> ZubService::EnterFlight() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counting and updating the peak happen under one lock, so the peak cannot miss a moment when
    // two requests overlap.
    peak_in_flight_ = std::max(peak_in_flight_, ++in_flight_);
  }
  // A shared_ptr made with a deleter runs it even for a null pointer, so this serves as a scope
  // guard that lowers the count when the last copy goes. It uses `this` and must not outlive the
  // service.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
  });
}

std::size_t ZubService::InFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_;
}

std::size_t ZubService::PeakInFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_in_flight_;
}

void ZubService::ResetPeakInFlight() {
  std::lock_guard<std::mutex> lock(mu_);
  // Falls back to the current count, not to 0, since requests still running belong to the new
  // measurement.
  peak_in_flight_ = in_flight_;
}

std::optional<ZubFault> ZubService::TakeFault(const std::string& method, const ZubTarget& target) {
  // The first queued fault that matches and has uses left.
  std::lock_guard<std::mutex> lock(mu_);
  // The queue order decides between faults that match the same request. With a fault of 2 uses
  // queued before another, the first two matching requests get the former and the third gets the
  // latter.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->times == 0) continue;
    if (!it->method.empty() && it->method != method) continue;
    if (!it->path.empty() && it->path != target.path) continue;
    if (!it->query.empty()) {
      const auto value = QueryValue(target.query, it->query);
      if (!value || (it->query_value && *value != *it->query_value)) continue;
    }
    // Copied before the use is counted, because the last use erases the entry and `it` is invalid
    // from then on.
    ZubFault fault = *it;
    if (--it->times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Returns true when the request is finished, with or without a reply, and false when it should
// still be handled as usual. Faults of the second sort are applied again by Serve to the reply it
// produces.
bool ZubService::AnswerWithFault(ZubCall& call, const ZubFault& fault) {
  call.rec.faulted = true;
  ZubExchange& ex = call.ex;
  const Fault& shape = fault.fault;
  // The delay applies to every kind and holds only this connection's thread. If Stop cuts it
  // short, the connection closes without a reply and the record shows status 0.
  if (shape.delay.count() > 0 && !server_->SleepFor(shape.delay)) {
    ex.Close();
    Record(call, 0, "");
    return true;
  }
  if (shape.kind == Fault::Kind::kDrop) {
    // Reads up to this many body bytes first, so that the client is cut off in the middle of its
    // upload. With 0 it is dropped after the head alone.
    if (shape.bytes > 0) ex.ReadBody(&call.body, options_.zub_max_body, shape.bytes);
    if (shape.reset) {
      ex.Reset();
    } else {
      ex.Close();
    }
    // Status 0 stands for no reply. Reset and Close above only set marks, and the socket ends
    // after the handler returns, so the record is in the log before the client sees the end.
    Record(call, 0, "");
    return true;
  }
  using K = ZubFault::Kind;
  switch (fault.kind) {
    case K::kStatus: {
      const ZubError e{fault.status, fault.code.empty() ? DefaultCode(fault.status) : fault.code,
                       fault.message.empty() ? "Scripted failure." : fault.message};
      Record(call, e.status, e.code);
      WriteShapedReply(ex, ErrorReply(e, call.head, call.resource(), call.request_id),
                       call.request_id, call.head, shape);
      return true;
    }
    case K::kJson:
    case K::kErrorDocument:
    case K::kBody: {
      const ZubReply r = ScriptedReply(fault, call.resource(), call.request_id);
      Record(call, r.status, fault.kind == K::kBody ? "" : fault.code);
      WriteShapedReply(ex, r, call.request_id, call.head, shape);
      return true;
    }
    default:
      return false;  // applied around the normal handling
  }
}

std::optional<ZubError> ZubService::Authenticate(ZubOperation& op) {
  // Anonymous reads of public objects; everything else must be signed.
  const bool anonymous = !op.ex.Header("Authorization").has_value();
  // Only a GET that names an object and has no uploadId can go without a signature. An anonymous
  // HEAD falls through to VerifyZubRequest and is refused.
  if (anonymous && op.ex.method == "GET" && !op.target.key.empty() && !op.upload_id) {
    op.public_object = store_.Get(op.target.bucket, op.target.key);
    if (op.public_object && op.public_object->first.acl() != "public-read" &&
        op.public_object->first.acl() != "public-read-write") {
      // Clearing the object sends the request on to the signature check. A private object and a
      // missing one thus get the same 403, which does not reveal whether the key exists.
      op.public_object.reset();
    }
  }
  if (op.public_object) return std::nullopt;
  ZubVerifyInput in;
  in.method = op.ex.method;
  in.decoded_path = op.target.path;
  in.query = op.target.query;
  in.headers = op.ex.headers;
  // Fetched anew for each signed request, so a change in the key list takes effect from the next
  // request.
  in.keys = keys_();
  in.now = op.now;
  in.max_skew = options_.zub_max_clock_skew.count();
  return VerifyZubRequest(in);
}

void ZubService::Serve(ZubCall& call, const std::optional<ZubFault>& fault) {
  const QueryList& query = call.target.query;
  // The clock is read once here, so that the signature check and the handler work with the same
  // second.
  ZubOperation op{
      .ex = call.ex,
      .store = store_,
      .options = options_,
      .target = call.target,
      .now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count(),
      .body = call.body,
      .upload_id = QueryValue(query, "uploadId"),
      .encode_url = QueryValue(query, "encoding-type").value_or("") == "url",
  };
  std::optional<ZubError> error = Authenticate(op);
  ZubReply reply;
  if (!error) error = Dispatch(op, reply);
  // Error replies go out whole: the fault's cut-off and checksum changes are applied only to a
  // successful reply.
  if (error) {
    SendError(call, *error);
    return;
  }
  using K = ZubFault::Kind;
  const auto kind = fault ? std::optional<K>(fault->kind) : std::nullopt;
  // A reply without a checksum gets no header, whatever the fault says. Otherwise a wrong-checksum
  // fault sends its own text or the true value plus one, so 41 goes out as 42, and a no-checksum
  // fault leaves the header out.
  if (reply.has_crc && kind == K::kWrongCrc) {
    reply.Header("x-zub-hash-crc64ecma",
                 fault->crc_text.empty() ? std::to_string(reply.crc + 1) : fault->crc_text);
  } else if (reply.has_crc && kind != K::kNoCrc) {
    reply.Header("x-zub-hash-crc64ecma", std::to_string(reply.crc));
  }
  Record(call, reply.status, "");
  WriteShapedReply(call.ex, reply, call.request_id, call.head, fault ? fault->fault : Fault{});
}

void ZubService::Record(ZubCall& call, int status, std::string error_code) {
  ZubRecordedRequest& rec = call.rec;
  rec.status = status;
  rec.error_code = std::move(error_code);
  rec.body_size = call.body.size();
  rec.body = call.body.substr(0, kRecordedBody);
  rec.handle_time = std::chrono::steady_clock::now() - call.started;
  // Computed before the record is moved into the log. After that `call.rec` must not be read,
  // which is why the request id is kept in the call as well and the resource is built from the
  // target. Call this once for a request.
  const std::size_t size = RecordSize(rec);
  records_.Push(std::move(rec), size);
}

void ZubService::SendError(ZubCall& call, const ZubError& e) {
  Record(call, e.status, e.code);
  WriteReply(call.ex, ErrorReply(e, call.head, call.resource(), call.request_id), call.request_id,
             call.head, std::nullopt);
}

// ---------------------------------------------------------------- control endpoints

namespace {

// Turns one JSON object into a fault. An unknown kind or a value that is not an object fills
// `error` and returns nothing; a member of the wrong type makes value() throw, which the caller
// must catch. For example, kind "status" with status 503, times 2 and delay_ms 100 makes two
// matching requests wait 100 ms and then get ServiceUnavailable.
std::optional<ZubFault> FaultFromJson(const nlohmann::json& j, std::string* error) {
  if (!j.is_object()) {
    *error = "a fault is a JSON object";
    return std::nullopt;
  }
  const std::string kind = j.value("kind", "");
  ZubFault f;
  if (kind == "status")
    f = ZubFault::Status(j.value("status", 500), j.value("code", ""), j.value("message", ""));
  else if (kind == "json")
    f = ZubFault::Json(j.value("status", 403), j.value("code", std::int64_t{0}),
                       j.value("message", ""));
  else if (kind == "error_document")
    f = ZubFault::ErrorDocument(j.value("code", ""), j.value("message", ""));
  else if (kind == "drop")
    f = Fault::Drop(j.value("bytes", Fault::kAll));
  else if (kind == "cut_reply")
    f = Fault::CutOff(j.value("bytes", std::size_t{0}));
  else if (kind == "delay")
    f = Fault::Delay(std::chrono::milliseconds(j.value("delay_ms", 0)));
  else if (kind == "wrong_crc")
    f = ZubFault::WrongCrc(j.value("crc_text", ""));
  else if (kind == "no_crc")
    f = ZubFault::NoCrc();
  else if (kind == "body")
    f = ZubFault::Body(j.value("status", 200), j.value("content_type", ""), j.value("body", ""));
  else {
    *error = "unknown fault kind \"" + kind + "\"";
    return std::nullopt;
  }
  // The members from here on apply to every kind, and an absent one matches any request.
  f.method = j.value("method", "");
  f.path = j.value("path", "");
  f.query = j.value("query", "");
  // Set only when present, because an empty text is itself a value to match while an unset one
  // accepts any value.
  if (j.contains("query_value")) f.query_value = j.value("query_value", "");
  f.times = j.value("times", std::size_t{1});
  f.fault.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  return f;
}

// The records as the "/_emulator/requests" endpoint lists them.
nlohmann::ordered_json RecordsJson(const std::vector<ZubRecordedRequest>& records) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : records) {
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
    // Each header becomes a two-element array rather than an object member, so repeated names and
    // their order survive.
    for (const auto& h : r.headers) headers.push_back({h.name, h.value});
    item["headers"] = std::move(headers);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

int ZubService::HandleAdmin(ZubExchange& ex, const std::string& path,
                            const std::string& request_id) {
  std::string body;
  int status = 200;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Starts the document afresh, so an error reply holds nothing but the message.
  auto fail = [&](int s, std::string message) {
    status = s;
    out = nlohmann::ordered_json::object();
    out["error"] = std::move(message);
  };
  const auto read = ex.ReadBody(&body, kMaxXmlBody);
  // An empty body counts as an empty object, so GET and DELETE need none. With exceptions turned
  // off, malformed text gives a discarded value, which is tested below.
  const nlohmann::json in =
      body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body, nullptr, false);
  if (read != ZubExchange::BodyStatus::kOk) {
    fail(400, "unreadable body");
  } else if (in.is_discarded()) {
    fail(400, "the body is not JSON");
  } else if (path == "/_emulator/faults" && ex.method == "POST") {
    std::vector<ZubFault> faults;
    std::string error;
    // Accepts one fault or an array of them. All are converted before any is queued, so one bad
    // item leaves the queue as it was.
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
    out["requests"] = RecordsJson(Requests());
    out["total"] = RequestCount();
  } else if (path == "/_emulator/requests" && ex.method == "DELETE") {
    ClearRequests();
  } else if (path == "/_emulator/connections" && ex.method == "GET") {
    out["accepted"] = Connections();
  } else if (path == "/_emulator/in-flight" && ex.method == "GET") {
    out["current"] = InFlight();
    out["peak"] = PeakInFlight();
  } else if (path == "/_emulator/in-flight" && ex.method == "DELETE") {
    ResetPeakInFlight();
    out["current"] = InFlight();
    out["peak"] = PeakInFlight();
  } else if (path == "/_emulator/buckets" && ex.method == "POST") {
    // Types are checked before access because operator[] on a const object requires the key to
    // exist and get() throws on the wrong type. Only the name is required; "pns" defaults to false
    // and the region to kZubDefaultRegion.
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
  ZubReply r;
  r.status = status;
  r.Header("Content-Type", "application/json");
  // Recorded targets and headers hold whatever bytes a client sent, so text that is not UTF-8 is
  // replaced here rather than making dump() throw.
  r.body = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  WriteReply(ex, r, request_id, false, std::nullopt);
  return status;
}

}  // namespace kavrel::emulator::internal
