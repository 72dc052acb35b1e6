// The HTTP exchange as the rest of the program sees it: a request and a fully
// read reply, an interface for the transport that performs the exchange, and
// the typed error a transport returns. Nothing above this header knows which
// HTTP library is used.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace kavrel::platform {

// Header fields in the order they were set or received. Names keep their
// spelling: they go on the wire exactly as stored. Lookups ignore case.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // Value of the first field of that name (any case), or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // Empty text when absent.
  std::string Value(std::string_view name) const { return Get(name).value_or(""); }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces the first field with exactly this name (keeping its place) or
  // appends; removes later fields with exactly this name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // Removes every field of that name (any case).
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFoldAscii(std::string_view a, std::string_view b);

// A request body read while it is sent, so a large body (an upload part, a
// file of gigabytes) never sits in memory whole. Not thread-safe: one source
// belongs to one exchange at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Total byte count when known: it is sent as Content-Length. A source of
  // unknown length is sent chunked, and only when the request asks for it.
  virtual std::optional<std::uint64_t> Length() const = 0;
  // Copies up to `size` bytes into `buffer`; 0 means the end of the body.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Whether Rewind can move back to the first byte (needed to send again).
  virtual bool CanRewind() const { return false; }
  virtual Status Rewind() { return Error("request body cannot be rewound"); }
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "HEAD", ...
  std::string url;
  HttpHeaders headers;
  // The body: `body_source` when set, otherwise the bytes of `body`. GET and
  // HEAD requests send neither.
  std::string body;
  std::shared_ptr<BodySource> body_source;
  // Lets a source of unknown length go out with chunked transfer encoding.
  bool allow_chunked = false;
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // status code and reason phrase, e.g. "502 Bad Gateway"
  std::string proto;   // e.g. "HTTP/1.1"
  HttpHeaders headers;
  std::string body;
  // Set when the headers arrived but the body could not be read completely
  // (connection cut, time limit reached while reading); body holds what came.
  std::optional<Error> body_error;
};

// How to reach a host when a call needs a new connection: the addresses to
// try, in this order, and how long each attempt may take before the next.
struct DialPlan {
  // Numeric IPv4 or IPv6 addresses. Empty: the resolved ones, in order.
  std::vector<std::string> addresses;
  // Zero: an attempt may take what is left of the call's limit.
  std::chrono::milliseconds per_address_timeout{0};
};

// Chooses the plan from the URL's host and port and the numeric addresses
// the host resolved to (resolver order). Runs on the calling thread whenever
// a call opens a connection (not when it reuses one), so it must be
// thread-safe. Connections through a proxy are not dialled through it.
using DialHook = std::function<DialPlan(const std::string& host, std::uint16_t port,
                                        const std::vector<std::string>& resolved)>;

struct CallOptions {
  // Limit of the whole exchange: connect, send, reply headers and body.
  // Zero means no limit of its own (the context's deadline still applies).
  std::chrono::milliseconds timeout{0};
  Context context = Context::Background();
  // Proxy URL; empty means the transport's default (environment variables).
  std::string proxy;
  // Empty: the transport's hook, or libcurl's own order and timeouts.
  DialHook dial;
  // Largest reply body this call takes, for callers that know how large
  // their kind of reply can be; beyond it the call fails with
  // kReplyTooLarge. Zero: the transport's own limit, which always applies.
  std::uint64_t max_reply_bytes = 0;
};

enum class TransportErrorKind {
  kTimeout,    // time limit or context deadline
  kCancelled,  // context cancelled
  kConnectionRefused,
  kConnectionReset,
  kConnectionClosed,  // peer closed without sending a reply
  kNameResolution,
  kTls,             // handshake or certificate verification
  kInvalidRequest,  // URL, scheme or header the transport cannot send
  kReplyTooLarge,   // reply body beyond the transport's limit
  kOther,
};

// What a transport returns when no reply arrived.
class TransportError final : public ErrorPayload {
 public:
  TransportError(TransportErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  TransportErrorKind kind() const { return kind_; }
  bool Timeout() const { return kind_ == TransportErrorKind::kTimeout; }
  ErrorKind Kind() const override {
    switch (kind_) {
      case TransportErrorKind::kTimeout:
        return ErrorKind::kDeadlineExceeded;
      case TransportErrorKind::kCancelled:
        return ErrorKind::kCancelled;
      case TransportErrorKind::kInvalidRequest:
        return ErrorKind::kInvalidArgument;
      case TransportErrorKind::kReplyTooLarge:
        return ErrorKind::kInvalidReply;
      case TransportErrorKind::kConnectionRefused:
      case TransportErrorKind::kConnectionReset:
      case TransportErrorKind::kNameResolution:
        return ErrorKind::kUnavailable;
      default:
        // A peer that closed without a reply, a failed handshake: the
        // request may or may not have been handled.
        return ErrorKind::kUnknown;
    }
  }
  // Failures worth another attempt: the peer may well answer next time (the
  // kinds unavailable and deadline exceeded).
  bool Temporary() const {
    return kind_ == TransportErrorKind::kTimeout ||
           kind_ == TransportErrorKind::kConnectionRefused ||
           kind_ == TransportErrorKind::kConnectionReset ||
           kind_ == TransportErrorKind::kNameResolution;
  }

 private:
  TransportErrorKind kind_;
  std::string message_;
};

// Performs one HTTP exchange. Implementations must be thread-safe: one
// transport serves concurrent calls.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> RoundTrip(const HttpRequest& request,
                                         const CallOptions& options) = 0;
  // Whether CallOptions::proxy is honoured.
  virtual bool SupportsProxy() const { return false; }
};

// Whether text is a non-empty HTTP token: letters, digits and "!#$%&'*+-.^_`|~"
// (the bytes a header name may hold).
bool IsHeaderToken(std::string_view text);

// Header name in canonical capitalisation ("x-zub-acl" -> "X-Zub-Acl": upper
// case after each "-" and at the start, lower case elsewhere); a name that is
// not a token comes back unchanged.
std::string CanonicalHeaderName(std::string_view name);

// Checks that a request can be sent at all (method present, URL parses with a
// host); the error text names the URL.
Status ValidateHttpRequest(const HttpRequest& request);

// Splits "scheme://host[:port]/path?query" into host (with port) and the rest;
// used to swap the host of a prepared URL.
Result<std::string> ReplaceUrlHost(std::string_view url, std::string_view host);

// Host (without IPv6 brackets) and port (the scheme's default when absent)
// of an http or https URL.
Result<std::pair<std::string, std::uint16_t>> UrlHostPort(std::string_view url);

// Parses a proxy URL; the error text says why it cannot be used.
Status ValidateProxyUrl(std::string_view proxy);

// Reply bodies larger than this fail the call unless a transport is told
// otherwise.
inline constexpr std::uint64_t kDefaultMaxReplyBytes = std::uint64_t{64} << 20;

// How long a transfer may make no progress at all before it fails.
inline constexpr std::chrono::seconds kDefaultStallTimeout{120};

struct CurlTransportOptions {
  // A reply body beyond this many bytes fails the call with kReplyTooLarge.
  std::uint64_t max_reply_bytes = kDefaultMaxReplyBytes;
  // Idle libcurl handles kept between calls, each with the connections it
  // keeps alive; about the number of calls expected at once.
  std::size_t max_idle_connections = 16;
  // Used by calls whose CallOptions bring no hook of their own.
  DialHook dial;
  // A call fails with kTimeout once no byte has moved either way for this
  // long, so that even a call without a deadline (a large upload) cannot
  // hang on a peer that went silent. Zero turns the check off.
  std::chrono::seconds stall_timeout = kDefaultStallTimeout;
};

// The libcurl transport: HTTP/1.1 only, no automatic decompression, no
// headers of its own beyond the transport ones (Host, Content-Length,
// Transfer-Encoding for a chunked body), TLS peer and host verification
// against the system CA store. Connections are kept alive and reused by
// later calls, from any thread; a call never shares a connection with
// another call in flight.
std::shared_ptr<HttpTransport> NewCurlTransport(CurlTransportOptions options = {});

}  // namespace kavrel::platform
