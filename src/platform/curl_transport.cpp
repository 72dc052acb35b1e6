// The libcurl transport: one pooled easy handle per exchange, streamed
// request bodies, bounded replies and an optional caller-chosen dial plan.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/body_source.h"
#include "platform/http.h"

namespace kavrel::platform {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends a line to a header list; false when out of memory.
bool Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// Idle easy handles of one transport. Each handle keeps the connections it
// opened alive in its own cache, so a handle taken again reuses them; the
// most recently returned handle is handed out first, which lets sequential
// calls share one connection and concurrent calls use one each.
class HandlePool {
 public:
  explicit HandlePool(std::size_t max_idle) : max_idle_(max_idle) {}

  EasyHandle Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        EasyHandle h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  // Clears the handle's options (its connections, DNS and TLS session caches
  // stay) and keeps it for the next call, unless enough are idle already.
  void Give(EasyHandle h) {
    curl_easy_reset(h.get());
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(h));
    // else: `h` is cleaned up here, closing its connections.
  }

 private:
  const std::size_t max_idle_;
  std::mutex mu_;
  std::vector<EasyHandle> idle_;  // guarded by mu_
};

// Returns the handle to the pool when the exchange ends, however it ends.
class PooledHandle {
 public:
  PooledHandle(HandlePool& pool, EasyHandle h) : pool_(pool), h_(std::move(h)) {}
  ~PooledHandle() {
    if (h_) pool_.Give(std::move(h_));
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return h_.get(); }

 private:
  HandlePool& pool_;
  EasyHandle h_;
};

// State of one exchange, filled by libcurl's callbacks.
struct Exchange {
  const Context* context = nullptr;
  HttpResponse response;
  bool in_headers = false;  // a status line arrived, its header block is open
  bool headers_done = false;
  // The streamed request body, its announced length and what is left of it.
  BodySource* source = nullptr;
  std::optional<std::uint64_t> source_length;
  std::uint64_t source_sent = 0;
  std::optional<Error> source_error;  // why reading the body failed
  std::uint64_t max_reply_bytes = kDefaultMaxReplyBytes;
  bool reply_too_large = false;
  // Dialing by the caller's plan (when a hook is set).
  const DialHook* dial = nullptr;
  std::string host;  // the URL's host, without brackets
  std::uint16_t port = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::vector<curl_socket_t> dialed;  // sockets connected by us
  std::optional<std::pair<TransportErrorKind, std::string>> dial_error;
  // Whether the request may go out a second time on a fresh connection when
  // the kept one it was sent on closes without a reply (libcurl does that on
  // its own). A request that is not idempotent may already have been carried
  // out, so it is sent again only when none of its body left.
  bool replayable = true;
  int sends = 0;                // times libcurl began to send the request
  bool resend_refused = false;  // a second send was stopped
};

// Methods that mean the same when repeated; other requests count as
// idempotent only when they carry an idempotency key.
bool Replayable(const HttpRequest& request) {
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
    if (request.method == method) return true;
  }
  return request.headers.Has("Idempotency-Key") || request.headers.Has("X-Idempotency-Key");
}

// Numeric text and port of a socket address.
std::pair<std::string, std::uint16_t> NumericOf(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return {text, ntohs(in->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return {text, ntohs(in6->sin6_port)};
  }
  return {"", 0};
}

std::vector<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    std::string ip = NumericOf(ai->ai_addr).first;
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(found);
  return out;
}

// One connection attempt, waiting at most until `until` (and while the
// context is live). Returns the connected socket or -1 with `why` set.
int DialOne(const std::string& ip, std::uint16_t port,
            std::optional<std::chrono::steady_clock::time_point> until, const Context& context,
            TransportErrorKind& kind, std::string& why) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    kind = TransportErrorKind::kInvalidRequest;
    why = "dial: not a numeric address: \"" + ip + "\"";
    return -1;
  }
  const std::string where = ss.ss_family == AF_INET6 ? "[" + ip + "]:" + std::to_string(port)
                                                     : ip + ":" + std::to_string(port);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    kind = TransportErrorKind::kOther;
    why = "dial tcp " + where + ": " + std::strerror(errno);
    return -1;
  }
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) err = errno;
  if (err == EINPROGRESS) {
    err = ETIMEDOUT;
    for (;;) {
      if (context.Cancelled()) {
        ::close(fd);
        kind = TransportErrorKind::kCancelled;
        why = "context canceled";
        return -1;
      }
      auto now = std::chrono::steady_clock::now();
      if (until && now >= *until) break;
      auto slice = std::chrono::milliseconds(50);
      if (until) {
        slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    *until - now + std::chrono::milliseconds(1)));
      }
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (ready > 0) {
        socklen_t elen = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
        break;
      }
    }
  }
  if (err == 0) return fd;
  ::close(fd);
  kind = err == ETIMEDOUT      ? TransportErrorKind::kTimeout
         : err == ECONNREFUSED ? TransportErrorKind::kConnectionRefused
                               : TransportErrorKind::kOther;
  why = "dial tcp " + where + ": " + (err == ETIMEDOUT ? "i/o timeout" : std::strerror(err));
  return -1;
}

// libcurl's socket(2): for a connection to the URL's host, connects by the
// caller's plan itself and hands libcurl the connected socket.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  auto plain = [&] {
    return static_cast<curl_socket_t>(
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol));
  };
  if (purpose != CURLSOCKTYPE_IPCXN || ex->dial == nullptr) return plain();
  if (ex->dial_error) return CURL_SOCKET_BAD;  // the plan failed once already
  auto [target_ip, target_port] = NumericOf(&address->addr);
  std::vector<std::string> resolved = Resolve(ex->host);
  if (target_port != ex->port ||
      std::find(resolved.begin(), resolved.end(), target_ip) == resolved.end()) {
    return plain();  // a proxy
  }
  DialPlan plan = (*ex->dial)(ex->host, ex->port, resolved);
  if (plan.addresses.empty()) plan.addresses = resolved;
  std::string failures;
  TransportErrorKind kind = TransportErrorKind::kConnectionRefused;
  for (const std::string& ip : plan.addresses) {
    auto until = ex->deadline;
    if (plan.per_address_timeout.count() > 0) {
      auto own = std::chrono::steady_clock::now() + plan.per_address_timeout;
      if (!until || own < *until) until = own;
    }
    std::string why;
    int fd = DialOne(ip, ex->port, until, *ex->context, kind, why);
    if (fd >= 0) {
      ex->dialed.push_back(fd);
      return fd;
    }
    failures += (failures.empty() ? "" : "; ") + why;
    if (kind == TransportErrorKind::kCancelled) break;
    if (ex->deadline && std::chrono::steady_clock::now() >= *ex->deadline) {
      kind = TransportErrorKind::kTimeout;
      break;
    }
  }
  if (failures.empty()) failures = "no address to dial";
  ex->dial_error.emplace(kind, failures);
  return CURL_SOCKET_BAD;
}

int OnSockopt(void* user, curl_socket_t fd, curlsocktype) {
  auto* ex = static_cast<Exchange*>(user);
  return std::find(ex->dialed.begin(), ex->dialed.end(), fd) != ex->dialed.end()
             ? CURL_SOCKOPT_ALREADY_CONNECTED
             : CURL_SOCKOPT_OK;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (interim 1xx replies come before the final one).
    ex->response = HttpResponse{};
    ex->in_headers = true;
    ex->headers_done = false;
    auto sp = line.find(' ');
    ex->response.proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    ex->response.status = std::string(rest);
    ex->response.status_code = 0;
    for (std::size_t i = 0;
         i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
      ex->response.status_code = ex->response.status_code * 10 + (rest[i] - '0');
    }
    return size * n;
  }
  if (line.empty()) {
    if (ex->in_headers && ex->response.status_code >= 200) ex->headers_done = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->response.headers.Add(name, value);
  }
  return size * n;
}

// Room for a reply body of announced length, taken at once: grown by
// doubling as it arrives, a listing page of a few hundred KiB costs a
// dozen allocations and copies, and the heap top it leaves free on every
// page is handed back to the kernel and faulted in again on the next. The
// length is the peer's word, so the room taken is capped.
void ReserveForAnnouncedLength(Exchange& ex) {
  constexpr std::uint64_t kMaxReserve = 16u << 20;
  const std::string text = ex.response.headers.Value("Content-Length");
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return;
  length = std::min({length, ex.max_reply_bytes, kMaxReserve});
  ex.response.body.reserve(static_cast<std::size_t>(length));
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (size * n > ex->max_reply_bytes - ex->response.body.size()) {
    ex->reply_too_large = true;
    return 0;  // ends the transfer (and the connection)
  }
  if (ex->response.body.empty()) ReserveForAnnouncedLength(*ex);
  ex->response.body.append(data, size * n);
  return size * n;
}

std::size_t OnRead(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t want = size * n;
  if (ex->source_length) {
    want = static_cast<std::size_t>(
        std::min<std::uint64_t>(want, *ex->source_length - ex->source_sent));
    if (want == 0) return 0;
  }
  auto got = ex->source->Read(buffer, want);
  if (!got.ok()) {
    ex->source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got > want) {
    ex->source_error = Error("body source returned more bytes than asked for");
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 && ex->source_length) {
    ex->source_error = Error("body ended after " + std::to_string(ex->source_sent) + " of " +
                             std::to_string(*ex->source_length) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  ex->source_sent += *got;
  return *got;
}

// libcurl asks to start the body over when it sends the request again on a
// fresh connection (a reused one turned out to be closed).
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->replayable) {
    ex->resend_refused = true;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (offset != 0 || origin != SEEK_SET || !ex->source->CanRewind()) return CURL_SEEKFUNC_CANTSEEK;
  if (Status s = ex->source->Rewind(); !s.ok()) {
    ex->source_error = s.error();
    return CURL_SEEKFUNC_FAIL;
  }
  ex->source_sent = 0;
  return CURL_SEEKFUNC_OK;
}

// Called each time libcurl is about to send the request, the second time
// when it resends it on a fresh connection.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (++ex->sends > 1 && !ex->replayable && ex->source_sent > 0) {
    ex->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->context->Done() ? 1 : 0;
}

TransportErrorKind Classify(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportErrorKind::kNameResolution;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ETIMEDOUT) return TransportErrorKind::kTimeout;
      if (os_errno == ECONNRESET) return TransportErrorKind::kConnectionReset;
      return TransportErrorKind::kConnectionRefused;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno == ETIMEDOUT) return TransportErrorKind::kTimeout;
      return os_errno == ECONNRESET || os_errno == EPIPE ? TransportErrorKind::kConnectionReset
                                                         : TransportErrorKind::kOther;
    case CURLE_GOT_NOTHING:
      return TransportErrorKind::kConnectionClosed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportErrorKind::kTls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return TransportErrorKind::kInvalidRequest;
    default:
      return TransportErrorKind::kOther;
  }
}

// The effective time limit of a call: the tighter of the call's own and the
// context's; an error when the context has already ended.
Result<std::optional<std::chrono::milliseconds>> CallLimit(const CallOptions& options,
                                                           const std::string& prefix) {
  if (options.context.Cancelled()) {
    return Error::Make<TransportError>(TransportErrorKind::kCancelled, prefix + "context canceled");
  }
  std::optional<std::chrono::milliseconds> limit;
  if (options.timeout.count() > 0) limit = options.timeout;
  if (auto deadline = options.context.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error::Make<TransportError>(TransportErrorKind::kTimeout,
                                         prefix + "context deadline exceeded");
    }
    if (!limit || left < *limit) limit = left;
  }
  return limit;
}

// The handle's options that every exchange sets the same way.
void SetExchangeOptions(CURL* curl, Exchange& ex, char* errbuf,
                        std::optional<std::chrono::milliseconds> limit, const CallOptions& options,
                        const CurlTransportOptions& transport) {
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &ex);
  if (limit) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (transport.stall_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(transport.stall_timeout.count()));
  }
  if (!options.proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
  // A proxy's answer to CONNECT is not the reply; keep it out of the header callback.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The method, and the body: from its source, or from memory.
void SetMethodAndBody(CURL* curl, Exchange& ex, const HttpRequest& request,
                      std::shared_ptr<BodySource>& memory) {
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  // A body in memory goes out through the read callback too when the
  // request must not be resent, so that the bytes already sent are known.
  if (!request.body_source && !ex.replayable) {
    memory = std::make_shared<StringSource>(request.body);
  }
  if (BodySource* source = request.body_source ? request.body_source.get() : memory.get()) {
    ex.source = source;
    ex.source_length = source->Length();
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &ex);
    // -1: unknown length, sent chunked (allowed by the caller).
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     ex.source_length ? static_cast<curl_off_t>(*ex.source_length)
                                      : static_cast<curl_off_t>(-1));
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method != "POST")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

// The error of a failed exchange, or the reply whose body failed midway.
Result<HttpResponse> Failure(CURLcode rc, long os_errno, Exchange& ex, const char* errbuf,
                             std::optional<std::chrono::milliseconds> limit,
                             const CallOptions& options, const std::string& prefix) {
  if (ex.resend_refused) {
    return Error::Make<TransportError>(
        TransportErrorKind::kConnectionClosed,
        prefix +
            "connection closed before the reply; the request is not idempotent and is "
            "not sent again");
  }
  if (ex.source_error) {
    // The body could not be read: nothing else about the exchange matters.
    return Error::Make<TransportError>(
        TransportErrorKind::kOther, prefix + "reading request body: " + ex.source_error->Message());
  }
  if (ex.reply_too_large) {
    return Error::Make<TransportError>(TransportErrorKind::kReplyTooLarge,
                                       prefix + "reply body exceeds the limit of " +
                                           std::to_string(ex.max_reply_bytes) + " bytes");
  }
  if (ex.dial_error) {
    return Error::Make<TransportError>(ex.dial_error->first, prefix + ex.dial_error->second);
  }
  TransportErrorKind kind = Classify(rc, os_errno);
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    kind =
        options.context.Cancelled() ? TransportErrorKind::kCancelled : TransportErrorKind::kTimeout;
    detail =
        kind == TransportErrorKind::kCancelled ? "context canceled" : "context deadline exceeded";
  } else if (kind == TransportErrorKind::kTimeout && limit) {
    detail += " (time limit exceeded)";
  }
  if (ex.headers_done) {
    // The reply began; what failed is reading its body.
    HttpResponse partial = std::move(ex.response);
    std::string body_detail = rc == CURLE_PARTIAL_FILE ? "unexpected EOF" : detail;
    partial.body_error = Error::Make<TransportError>(kind, body_detail);
    return partial;
  }
  return Error::Make<TransportError>(kind, prefix + detail);
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlTransportOptions options)
      : options_(std::move(options)), pool_(options_.max_idle_connections) {
    GlobalInit();
  }

  bool SupportsProxy() const override { return true; }

  Result<HttpResponse> RoundTrip(const HttpRequest& request, const CallOptions& options) override {
    if (Status valid = ValidateHttpRequest(request); !valid.ok()) {
      return Error::Make<TransportError>(TransportErrorKind::kInvalidRequest,
                                         valid.error().Message());
    }
    const std::string prefix = request.method + " \"" + request.url + "\": ";
    auto limit = CallLimit(options, prefix);
    if (!limit.ok()) return limit.error();

    const bool has_body = request.method != "GET" && request.method != "HEAD";
    const bool chunked = has_body && request.body_source && !request.body_source->Length();
    if (chunked && !request.allow_chunked) {
      return Error::Make<TransportError>(
          TransportErrorKind::kInvalidRequest,
          prefix +
              "request body of unknown length needs chunked transfer encoding, "
              "which the request does not allow");
    }

    // Declared before the handle: the handle's options point at them until
    // the pool resets it.
    Exchange ex;
    std::shared_ptr<BodySource> memory;  // the body of `request.body`, when read by callback
    ex.context = &options.context;
    ex.max_reply_bytes = options_.max_reply_bytes;
    if (options.max_reply_bytes > 0) {
      ex.max_reply_bytes = std::min(ex.max_reply_bytes, options.max_reply_bytes);
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    Slist headers;
    PooledHandle handle(pool_, pool_.Take());
    CURL* curl = handle.get();
    if (curl == nullptr) {
      return Error::Make<TransportError>(TransportErrorKind::kOther,
                                         prefix + "cannot create handle");
    }

    ex.replayable = Replayable(request);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    SetExchangeOptions(curl, ex, errbuf, *limit, options, options_);
    if (Status dial = SetDial(curl, ex, request, *limit, options, prefix); !dial.ok()) {
      return dial.error();
    }
    SetMethodAndBody(curl, ex, request, memory);
    if (Status set = SetHeaders(curl, headers, request, chunked, prefix); !set.ok()) {
      return set.error();
    }

    CURLcode rc = curl_easy_perform(curl);
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);

    if (rc == CURLE_OK) return std::move(ex.response);
    return Failure(rc, os_errno, ex, errbuf, *limit, options, prefix);
  }

 private:
  static Error OutOfMemory(const std::string& prefix) {
    return Error::Make<TransportError>(TransportErrorKind::kOther,
                                       prefix + "out of memory building the header list");
  }

  // Dials through the call's (or the transport's) hook when there is one.
  Status SetDial(CURL* curl, Exchange& ex, const HttpRequest& request,
                 std::optional<std::chrono::milliseconds> limit, const CallOptions& options,
                 const std::string& prefix) const {
    const DialHook& dial = options.dial ? options.dial : options_.dial;
    if (!dial) return Status();
    auto target = UrlHostPort(request.url);
    if (!target.ok()) {
      return Error::Make<TransportError>(TransportErrorKind::kInvalidRequest,
                                         prefix + target.error().Message());
    }
    ex.host = target->first;
    ex.port = target->second;
    ex.dial = &dial;
    if (limit) ex.deadline = std::chrono::steady_clock::now() + *limit;
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &ex);
    return Status();
  }

  // Only the caller's headers go out: libcurl's own Accept, Expect and
  // form Content-Type are suppressed unless the caller set that name.
  static Status SetHeaders(CURL* curl, Slist& headers, const HttpRequest& request, bool chunked,
                           const std::string& prefix) {
    for (const auto& [name, value] : request.headers.fields()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!Append(headers, line)) return OutOfMemory(prefix);
    }
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (!request.headers.Has(name) && !Append(headers, std::string(name) + ":"))
        return OutOfMemory(prefix);
    }
    // libcurl announces chunked encoding only for a body of unknown length.
    if (!chunked && !request.headers.Has("Transfer-Encoding") &&
        !Append(headers, "Transfer-Encoding:")) {
      return OutOfMemory(prefix);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    return Status();
  }

  const CurlTransportOptions options_;
  HandlePool pool_;
};

}  // namespace

std::shared_ptr<HttpTransport> NewCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace kavrel::platform
