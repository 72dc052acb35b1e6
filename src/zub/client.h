// The object storage client: one Client per bucket endpoint, the request
// pipeline every operation goes through (request building, signing transport,
// reply judging, CRC-64 verification, XML decoding) and its retry loop.
//
// Thread-safety: after NewClient (and the With* hooks) a Client is only read,
// so several threads may send through it at once; each call works on its own
// sendOptions and request copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/result.h"
#include "platform/retry.h"
#include "zub/reader.h"
#include "zub/url.h"
#include "zub/xml.h"

namespace kavrel::zub {

using platform::Context;

// Version sent in User-Agent after the library name.
inline constexpr const char* kVersion = "0.7.50";
// "kavrel-zub-sdk-go/0.7.50"-style agent text: library name, "/", version.
std::string defaultUserAgent();

// The error of a request whose endpoint fails checkURL; nothing is sent.
inline constexpr const char* kInvalidBucketErr =
    "invalid bucket format, please check your zub.BaseURL";
platform::Error invalidBucketErr();
bool isInvalidBucketErr(const platform::Error& error);

// Header name in canonical capitalisation ("x-zub-acl" -> "X-Zub-Acl"); a
// name with bytes that are not valid in a header name comes back unchanged.
std::string canonicalHeaderKey(std::string_view name);

// ---------------------------------------------------------------------------
// Option records: query parameters and headers.

// Collects query parameters; Encode sorts them by name (stable) and escapes
// names and values as query components (space as "+").
class QueryEncoder {
 public:
  // The *Omit forms leave the parameter out when the value is empty or zero.
  void Add(std::string_view name, std::string_view value);
  void AddOmit(std::string_view name, std::string_view value) {
    if (!value.empty()) Add(name, value);
  }
  void AddInt(std::string_view name, std::int64_t value) { Add(name, std::to_string(value)); }
  void AddIntOmit(std::string_view name, std::int64_t value) {
    if (value != 0) AddInt(name, value);
  }
  std::string Encode() const;
  bool empty() const { return params_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// Collects headers: names are stored canonically and values are appended to
// those already present.
class HeaderEncoder {
 public:
  explicit HeaderEncoder(platform::HttpHeaders& out) : out_(out) {}
  void Add(std::string_view name, std::string_view value);
  void AddOmit(std::string_view name, std::string_view value) {
    if (!value.empty()) Add(name, value);
  }
  void AddInt(std::string_view name, std::int64_t value) { Add(name, std::to_string(value)); }
  void AddIntOmit(std::string_view name, std::int64_t value) {
    if (value != 0) AddInt(name, value);
  }
  // Every entry of a header set, values unchanged.
  void AddSet(const std::optional<platform::HttpHeaders>& set);

 private:
  platform::HttpHeaders& out_;
};

// A record whose fields become query parameters.
class QuerySource {
 public:
  virtual ~QuerySource() = default;
  virtual platform::Status EncodeQuery(QueryEncoder& query) const = 0;
};

// A record whose fields become headers.
class HeaderSource {
 public:
  virtual ~HeaderSource() = default;
  virtual platform::Status EncodeHeaders(HeaderEncoder& headers) const = 0;
};

// The upload body wrapper as the pipeline sees it: a request body that keeps
// a running CRC-64 of the bytes it passed on.
class CrcBody : public platform::BodySource {
 public:
  // True when the body carries a CRC-64 digest and its check is not disabled.
  virtual bool VerifyCrc() const = 0;
  // The running CRC-64/XZ of the bytes read so far.
  virtual std::uint64_t Crc64() const = 0;
};

// ---------------------------------------------------------------------------
// Replies and errors.

// One reply of the service. The body has been read whole (and is kept only
// when the call asked for it to stay open); Method and URL are those of the
// request it answers.
struct Response {
  platform::HttpResponse Http;
  std::string Method;
  std::string URL;

  int StatusCode() const { return Http.status_code; }
  const platform::HttpHeaders& Header() const { return Http.headers; }
};

// What an operation returns: the reply when one came (also with most
// errors, so callers can read its headers), and the error when it failed.
struct CallResult {
  std::shared_ptr<Response> resp;
  std::optional<platform::Error> err;

  bool ok() const { return !err.has_value(); }
};

// A reply whose status is not 2xx. Callers read status 404 as absence.
class ErrorResponse final : public platform::ErrorPayload {
 public:
  std::shared_ptr<kavrel::zub::Response> Response;
  std::string Code;
  std::string Msg;  // the service's "Message"
  std::string Resource;
  std::string RequestID;
  std::string TraceID;

  // "%v %v: %d %v(Message: %v, RequestId: %v, TraceId: %v)"
  std::string Message() const override;
  // 404 not found, 403 permission denied, 429 rate limited, 5xx unavailable,
  // any other status rejected.
  platform::ErrorKind Kind() const override;
  int StatusCode() const { return Response ? Response->StatusCode() : 0; }
};

// The errors of every failed attempt of one request, in order.
class RetryError final : public platform::ErrorPayload {
 public:
  std::vector<platform::Error> Errs;
  // The texts of Errs joined with "; ".
  std::string Message() const override;
  // The kind of the last failure.
  platform::ErrorKind Kind() const override;
};

// Status check: nullopt for 2xx, otherwise the ErrorResponse made from the
// reply's XML or JSON error body.
std::optional<platform::Error> checkResponse(const std::shared_ptr<Response>& resp);

// ---------------------------------------------------------------------------
// Client set-up.

struct RetryOptions {
  int Count = 0;  // attempts per request; 0 or less means 1
  std::chrono::nanoseconds Interval{0};
  bool AutoSwitchHost = false;
};

struct Config {
  bool EnableCRC = false;
  bool RequestBodyClose = false;
  RetryOptions RetryOpt;
  bool ObjectKeySimplifyCheck = false;
};

struct BaseURL {
  std::optional<URL> BucketURL;
  std::optional<URL> ServiceURL;
  std::optional<URL> BatchURL;
  std::optional<URL> CIURL;
  std::optional<URL> FetchURL;
};

// Largest reply body of a listing request: a page of 1000 entries whose keys
// are 1024 bytes, url-encoded, with their metadata takes a few MiB.
inline constexpr std::uint64_t kMaxListReplyBytes = std::uint64_t{8} << 20;
// Largest reply body of every other request (heads, puts, the multipart
// requests, error replies), all of which are small.
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{1} << 20;

// The HTTP client of a storage client: its transport (the signing transport
// in the program) performs every exchange. It has no time limit of its own.
struct HttpClient {
  std::shared_ptr<platform::HttpTransport> Transport;

  // A reply body beyond maxReplyBytes (0: the transport's limit) fails.
  platform::Result<platform::HttpResponse> Do(const platform::HttpRequest& request,
                                              const Context& context,
                                              std::uint64_t maxReplyBytes = 0) const;
};

// One request of an operation.
struct sendOptions {
  std::optional<URL> baseURL;  // normally BaseURL.BucketURL
  std::string uri;             // "/" or "/" + encoded key, with an optional query
  std::string method;
  // Body: a byte stream, or a record sent as XML (at most one of them).
  std::shared_ptr<platform::BodySource> body;
  const XmlMarshaler* xmlBody = nullptr;
  // Sources of query parameters and headers (non-owning, may be null).
  const QuerySource* optQuery = nullptr;
  const HeaderSource* optHeader = nullptr;
  // Result: a writer of the raw reply body, or a record decoded from XML.
  std::function<platform::Status(std::string_view)> resultWriter;
  XmlUnmarshaler* result = nullptr;
  bool disableCloseBody = false;
  // Largest reply body taken: the listing requests raise it to
  // kMaxListReplyBytes.
  std::uint64_t maxReplyBytes = kMaxReplyBytes;
};

// A request built by newRequest, ready for doAPI.
struct Request {
  platform::HttpRequest Http;
  // The caller's body stream (before any adapter), for the CRC check.
  std::shared_ptr<platform::BodySource> Body;
  std::int64_t ContentLength = 0;
};

class BucketService;
class ObjectService;
class Client;

// A handle with nothing but a reference to its client (service-level, batch
// and companion-service operations, none of which this program calls).
struct serviceHandle {
  Client* client = nullptr;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  HttpClient client;
  std::string Host;
  std::string UserAgent;
  kavrel::zub::BaseURL BaseURL;
  serviceHandle Service;
  std::unique_ptr<BucketService> Bucket;
  std::unique_ptr<ObjectService> Object;
  serviceHandle Batch;
  serviceHandle CI;
  Config Conf;

  // Pauses between attempts (RetryOpt.Interval); tests inject their own.
  Client& WithSleeper(std::shared_ptr<platform::Sleeper> sleeper);

  // The pipeline. doRetry: the whole request with retries; send: exactly one
  // attempt.
  CallResult doRetry(const Context& ctx, const sendOptions& opt) const;
  CallResult send(const Context& ctx, const sendOptions& opt) const;
  platform::Result<Request> newRequest(const Context& ctx, const sendOptions& opt) const;
  CallResult doAPI(const Context& ctx, Request& req, const sendOptions& opt, bool closeBody) const;
  // The retry decision: (endpoint of the next attempt, whether to retry).
  // Another attempt helps when no reply came (unless the endpoint itself is
  // invalid) or the service failed (5xx).
  std::pair<std::optional<URL>, bool> CheckRetryable(const std::optional<URL>& url,
                                                     const std::shared_ptr<Response>& resp,
                                                     const std::optional<platform::Error>& err,
                                                     bool secondLast) const;
  // The per-request attempts: RetryOpt.Count attempts, RetryOpt.Interval
  // between them (none when zero), another attempt while CheckRetryable says
  // so for `last`, the attempt just made.
  platform::RetryPolicy RequestRetryPolicy(const CallResult& last) const;
  // A request whose body is read from `reader`: RetryOpt.Count attempts when
  // the reader can seek back to where it stands now (one otherwise), no
  // pause, each further attempt from that position and only while
  // CheckRetryable says so. `build` makes one attempt's send options for the
  // endpoint given (a fresh body each time).
  CallResult sendBodyWithRetries(
      const Context& ctx, Reader& reader, std::optional<URL> endpoint,
      const std::function<sendOptions(const std::optional<URL>&)>& build) const;
  // The sleeper the client's pauses go through.
  platform::Sleeper& sleeper() const { return *sleeper_; }

 private:
  friend std::unique_ptr<Client> NewClient(const kavrel::zub::BaseURL* uri,
                                           std::optional<HttpClient> http);
  Client();
  std::shared_ptr<platform::Sleeper> sleeper_;
};

// Builds a client for the endpoints (may be null) and HTTP client (a plain
// one when absent). Sends nothing.
std::unique_ptr<Client> NewClient(const BaseURL* uri, std::optional<HttpClient> http);

// The endpoint check before a request is built.
platform::Status checkURL(const std::optional<URL>& url);

// The endpoint on the alternative domain, or the URL unchanged.
URL toSwitchHost(const URL& url);

// The 16-byte MD5 digest.
std::string calMD5Digest(std::string_view data);

// "map[Name:[v1 v2] ...]": the reply headers with canonical names in sorted
// order, as error texts show them.
std::string HeaderMapText(const platform::HttpHeaders& headers);
// Decimal unsigned 64-bit number; on failure 0 and an error text naming the input.
std::pair<std::uint64_t, std::optional<std::string>> ParseUint64(std::string_view text);

}  // namespace kavrel::zub
