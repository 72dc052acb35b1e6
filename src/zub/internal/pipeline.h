// The request pipeline of the storage client, private to this package:
// building a request from its send options, sending it through the signing
// transport, judging the reply (status, CRC-64 of the body sent, decoding)
// and the attempts of one request.
//
// Thread-safety: after construction (and set_sleeper) a Pipeline is only
// read, so several threads may send through it at once; each call works on
// its own SendOptions and request copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/result.h"
#include "platform/retry.h"
#include "zub/reader.h"
#include "zub/reply.h"
#include "zub/request_fields.h"
#include "zub/url.h"
#include "zub/xml.h"

namespace kavrel::zub {
class Client;
}

namespace kavrel::zub::internal {

using platform::Context;

// Version sent in User-Agent after the library name.
inline constexpr const char* kVersion = "0.7.50";
// "kavrel-zub-sdk/0.7.50": library name, "/", version.
std::string DefaultUserAgent();

// The error of a request whose endpoint fails CheckUrl; nothing is sent.
inline constexpr const char* kInvalidBucketText =
    "invalid bucket format, please check your zub.BaseURL";
platform::Error InvalidBucketError();
bool IsInvalidBucketError(const platform::Error& error);

// Largest reply body of every request but the listings (heads, puts, the
// multipart requests, error replies), all of which are small.
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{1} << 20;

// The upload body wrapper as the pipeline sees it: a request body that keeps
// a running CRC-64 of the bytes it passed on.
class CrcBody : public platform::BodySource {
 public:
  // True when the body carries a CRC-64 digest and its check is not disabled.
  virtual bool VerifyCrc() const = 0;
  // The running CRC-64/XZ of the bytes read so far.
  virtual std::uint64_t Crc64() const = 0;
};

// One reply of the service. The body has been read whole; method and url are
// those of the request it answers.
struct Response {
  platform::HttpResponse http;
  std::string method;
  std::string url;

  int StatusCode() const { return http.status_code; }
  const platform::HttpHeaders& Header() const { return http.headers; }
  zub::Reply ToReply() const { return {http.status_code, http.headers}; }
};

// One request's outcome inside the package: the reply when one came (also
// with most errors), and the error when it failed.
struct CallResult {
  std::shared_ptr<Response> resp;
  std::optional<platform::Error> err;

  bool ok() const { return !err.has_value(); }
  // The error as callers of the public operations see it: ReplyOf finds
  // the reply in it. Only for a failed result.
  platform::Error ErrorWithReply() const;
  // The reply of a successful result (empty without one).
  zub::Reply ReplyOrEmpty() const { return resp ? resp->ToReply() : zub::Reply{}; }
};

// Status check: nullopt for 2xx, otherwise the ErrorResponse made from the
// reply's XML or JSON error body.
std::optional<platform::Error> CheckResponse(const Response& resp);

// The attempts of one request.
struct RetryOptions {
  int count = 3;  // attempts per request; 0 or less means 1
  std::chrono::nanoseconds interval{0};
  bool auto_switch_host = false;
};

struct Config {
  bool enable_crc = true;
  RetryOptions retry;
};

// One request of an operation.
struct SendOptions {
  std::optional<URL> base_url;  // normally the bucket's endpoint
  std::string uri;              // "/" or "/" + encoded key, with an optional query
  std::string method;
  // Body: a byte stream, or a record sent as XML (at most one of them).
  std::shared_ptr<platform::BodySource> body;
  const XmlMarshaler* xml_body = nullptr;
  // Sources of query parameters and headers (non-owning, may be null).
  const QuerySource* query = nullptr;
  const HeaderSource* headers = nullptr;
  // Result: a writer of the raw reply body, a taker of it (the body is
  // moved out of the reply, which keeps its status and headers), or a
  // record decoded from XML.
  std::function<platform::Status(std::string_view)> result_writer;
  std::function<platform::Status(std::string&&)> result_taker;
  XmlUnmarshaler* result = nullptr;
  // Largest reply body taken: the listing requests raise it.
  std::uint64_t max_reply_bytes = kMaxReplyBytes;
};

// A request built by NewRequest, ready for DoApi.
struct Request {
  platform::HttpRequest http;
  // The caller's body stream (before any adapter), for the CRC check.
  std::shared_ptr<platform::BodySource> body;
  std::int64_t content_length = 0;
};

class Pipeline {
 public:
  // A null transport means a plain libcurl one.
  Pipeline(std::optional<URL> bucket_url, std::shared_ptr<platform::HttpTransport> transport);

  const std::optional<URL>& bucket_url() const { return bucket_url_; }
  const Config& config() const { return config_; }
  Config& mutable_config() { return config_; }
  const std::string& user_agent() const { return user_agent_; }
  // The sleeper the pauses between attempts go through.
  platform::Sleeper& sleeper() const { return *sleeper_; }
  void set_sleeper(std::shared_ptr<platform::Sleeper> sleeper) { sleeper_ = std::move(sleeper); }

  // The whole request with its attempts (a request with a body: one).
  CallResult DoRetry(const Context& ctx, const SendOptions& opt) const;
  // Exactly one attempt.
  CallResult Send(const Context& ctx, const SendOptions& opt) const;
  platform::Result<Request> NewRequest(const SendOptions& opt) const;
  CallResult DoApi(const Context& ctx, Request& req, const SendOptions& opt) const;
  // The retry decision: (endpoint of the next attempt, whether to retry).
  // Another attempt helps when no reply came (unless the endpoint itself is
  // invalid) or the service failed (5xx).
  std::pair<std::optional<URL>, bool> CheckRetryable(const std::optional<URL>& url,
                                                     const CallResult& last,
                                                     bool second_last) const;
  // A request whose body is read from `reader`: config().retry.count
  // attempts when the reader can seek back to where it stands now (one
  // otherwise), no pause, each further attempt from that position and only
  // while CheckRetryable says so. `build` makes one attempt's send options
  // for the endpoint given (a fresh body each time).
  CallResult SendBodyWithRetries(
      const Context& ctx, Reader& reader, std::optional<URL> endpoint,
      const std::function<SendOptions(const std::optional<URL>&)>& build) const;

 private:
  // The per-request attempts of DoRetry; the predicate reads `last`.
  platform::RetryPolicy RequestRetryPolicy(const CallResult& last) const;
  // One exchange; a reply body beyond max_reply_bytes fails.
  platform::Result<platform::HttpResponse> RoundTrip(const platform::HttpRequest& request,
                                                     const Context& context,
                                                     std::uint64_t max_reply_bytes) const;

  std::shared_ptr<platform::HttpTransport> transport_;
  std::optional<URL> bucket_url_;
  std::string user_agent_;
  Config config_;
  std::shared_ptr<platform::Sleeper> sleeper_;
};

// The pipeline of a client, for the package's own operations and tests.
Pipeline& PipelineOf(const Client& client);

// The endpoint check before a request is built.
platform::Status CheckUrl(const std::optional<URL>& url);

// The endpoint on the alternative domain, or the URL unchanged.
URL ToSwitchHost(const URL& url);

// "map[Name:[v1 v2] ...]": the reply headers with canonical names in sorted
// order, as error texts show them.
std::string HeaderMapText(const platform::HttpHeaders& headers);
// Decimal unsigned 64-bit number; on failure 0 and an error text naming the input.
std::pair<std::uint64_t, std::optional<std::string>> ParseUint64(std::string_view text);

}  // namespace kavrel::zub::internal
