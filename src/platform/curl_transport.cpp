#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/http.h"

namespace kavrel::platform {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return std::nullopt;
}

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  auto it =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.first == name; });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second = std::string(value);
  auto first = it - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + first + 1, fields_.end(),
                               [&](const Field& f) { return f.first == name; }),
                fields_.end());
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFoldAscii(f.first, name); }),
                fields_.end());
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

std::string Part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

// State of one exchange, filled by libcurl's callbacks.
struct Exchange {
  const Context* context = nullptr;
  HttpResponse response;
  bool in_headers = false;  // a status line arrived, its header block is open
  bool headers_done = false;
};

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

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->response.body.append(data, size * n);
  return size * n;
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

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() { GlobalInit(); }

  bool SupportsProxy() const override { return true; }

  Result<HttpResponse> RoundTrip(const HttpRequest& request, const CallOptions& options) override {
    if (Status valid = ValidateHttpRequest(request); !valid.ok()) {
      return Error::Make<TransportError>(TransportErrorKind::kInvalidRequest,
                                         valid.error().Message());
    }
    const std::string prefix = request.method + " \"" + request.url + "\": ";
    if (options.context.Cancelled()) {
      return Error::Make<TransportError>(TransportErrorKind::kCancelled,
                                         prefix + "context canceled");
    }
    // The effective limit is the tighter of the call's own and the context's.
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

    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      return Error::Make<TransportError>(TransportErrorKind::kOther,
                                         prefix + "cannot create handle");
    }
    Exchange ex;
    ex.context = &options.context;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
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
    if (limit) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    if (!options.proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
    // A proxy's answer to CONNECT is not the reply; keep it out of the header callback.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      if (request.method != "POST")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Only the caller's headers go out: libcurl's own Accept, Expect and
    // form Content-Type are suppressed unless the caller set that name.
    for (const auto& [name, value] : request.headers.fields()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (!request.headers.Has(name))
        headers = curl_slist_append(headers, (std::string(name) + ":").c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(curl);
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (rc == CURLE_OK) return std::move(ex.response);

    TransportErrorKind kind = Classify(rc, os_errno);
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      kind = options.context.Cancelled() ? TransportErrorKind::kCancelled
                                         : TransportErrorKind::kTimeout;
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
};

}  // namespace

Status ValidateHttpRequest(const HttpRequest& request) {
  if (request.method.empty()) return Error("net/http: invalid method \"\"");
  UrlHandle u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Error("parse \"" + request.url + "\": " + curl_url_strerror(rc));
  }
  if (Part(u.h, CURLUPART_HOST).empty()) {
    return Error("parse \"" + request.url + "\": missing host");
  }
  return Status::Ok();
}

Result<std::string> ReplaceUrlHost(std::string_view url, std::string_view host) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return Error("parse \"" + std::string(url) + "\": missing scheme");
  auto host_start = scheme_end + 3;
  auto path_start = url.find_first_of("/?#", host_start);
  std::string out(url.substr(0, host_start));
  out += host;
  if (path_start != std::string_view::npos) out += url.substr(path_start);
  return out;
}

Status ValidateProxyUrl(std::string_view proxy) {
  UrlHandle u;
  std::string text(proxy);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error("invalid proxy URL: " + std::string(curl_url_strerror(rc)));
  return Status::Ok();
}

std::shared_ptr<HttpTransport> NewCurlTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace kavrel::platform
