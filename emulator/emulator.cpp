/*
 * Runs the emulated cloud API and, if the options ask for it, the object storage service and a
 * task runner beside it. Each API request passes through Impl::Handle, where a queued script may
 * answer or distort it; otherwise it is verified, run by the actions, serialized and written.
 * Start takes the directory lock, then brings up the listener, the storage service and the runner,
 * and Stop takes the runner away before the services it uses. Impl's mutex guards the keys and the
 * scripts. The storage methods forward to a service that exists only once Start has made it.
 */
#include "emulator/emulator.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <variant>

#include "emulator/cloud_api.h"
#include "emulator/http_listener.h"
#include "emulator/record_ring.h"
#include "emulator/verifier.h"
#include "emulator/zub_service.h"
#include "platform/duration.h"
#include "platform/quote.h"

namespace kavrel::emulator {

// ---------------------------------------------------------------- helpers

namespace {

// Sizes are compared first so that std::equal cannot read past the end of b. The characters pass
// as unsigned char because tolower is undefined for negative values.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Formats 16 bytes as a version 4 UUID: 32 hex digits and 4 hyphens, plus the terminating NUL,
// fill the 37-byte buffer exactly.
std::string NewRequestId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Uniqueness, not secrecy, is what matters here.
    static std::atomic<std::uint64_t> counter{1};
    // The atomic counter gives concurrent callers different numbers. It fills the first eight
    // bytes and the rest become zero.
    const std::uint64_t n = counter.fetch_add(1);
    std::memcpy(b, &n, sizeof n);
    std::memset(b + sizeof n, 0, sizeof b - sizeof n);
  }
  // Sets the version and variant bits that mark a version 4 UUID: 0xff becomes 0x4f in byte 6 and
  // 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty match is found at every position.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// windowBits 15+16 writes a gzip member, -15 raw DEFLATE without a wrapper.
std::string Compress(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::string(data);
  }
  std::string out;
  // deflateBound gives the worst case for this stream's settings, so the single Z_FINISH call
  // below has room to complete. The string is cut to the real length afterwards.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Any other name, the empty one included, leaves the body as it is, while Serialize still
// announces every non-empty encoding in the header.
std::string EncodeBody(const std::string& body, const std::string& encoding) {
  if (encoding == "gzip") return Compress(body, 15 + 16);
  if (encoding == "deflate") return Compress(body, -15);
  return body;
}

bool HasHeader(const std::vector<HeaderField>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HeaderField& h) { return EqualsIgnoreCase(h.name, name); });
}

// The reply bytes of `reply`; `encoded_body` receives the body as sent.
std::string Serialize(const Reply& reply, const std::string& request_id, bool close,
                      std::string* encoded_body) {
  // The order matters: the placeholder can be found only in plain text, so it is replaced before
  // compression, and Content-Length below then counts the compressed bytes.
  std::string body =
      EncodeBody(ReplaceAll(reply.body, kRequestIdPlaceholder, request_id), reply.content_encoding);
  std::string reason = reply.reason.empty() ? internal::StandardReason(reply.status) : reply.reason;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  if (!reply.content_encoding.empty())
    out += "Content-Encoding: " + reply.content_encoding + "\r\n";
  // A request id or Content-Length among the reply's own headers replaces the automatic one. A
  // script can thus announce a length that differs from its body.
  if (!HasHeader(reply.headers, "X-QX-RequestId")) out += "X-QX-RequestId: " + request_id + "\r\n";
  for (const auto& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
  if (!HasHeader(reply.headers, "Content-Length")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // This only writes the header. The caller must pass the same choice to the writer, or the
  // connection would not behave as announced.
  out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  out += "\r\n";
  *encoded_body = std::move(body);
  return out;
}

// The error travels inside the Response object, so callers choose the HTTP status separately: 200
// for refused actions, 413 and 503 for limits.
std::string CurrentErrorBody(std::string_view code, std::string_view message,
                             std::string_view request_id) {
  nlohmann::ordered_json j;
  j["Response"]["Error"]["Code"] = code;
  j["Response"]["Error"]["Message"] = message;
  j["Response"]["RequestId"] = request_id;
  return j.dump();
}

// What a record costs in memory, roughly: its texts and a fixed overhead.
std::size_t RecordSize(const RecordedRequest& r) {
  std::size_t n = sizeof r + r.method.size() + r.target.size() + r.body.size() +
                  r.request_id.size() + r.refusal_code.size();
  for (const auto& h : r.headers) n += sizeof h + h.name.size() + h.value.size();
  return n;
}

// Inside YAML single quotes only the quote itself needs escaping, by doubling: it's becomes
// 'it''s'.
std::string YamlQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

// ---------------------------------------------------------------- latency

platform::Result<std::chrono::milliseconds> ParseLatency(std::string_view text) {
  // Whole milliseconds such as 20ms are read here, a bare 0 keeps the initial zero, and every
  // other form goes to ParseDuration.
  const auto bad = [text] {
    return platform::Error(platform::ErrorKind::kInvalidArgument,
                           "invalid latency " + platform::GoQuote(text) +
                               ": write it like 20ms, 2s or 0 (at most 10m)");
  };
  std::chrono::milliseconds latency{0};
  if (text.size() > 2 && text.ends_with("ms")) {
    const std::string_view digits = text.substr(0, text.size() - 2);
    // At most nine digits keep std::stoll in range, and the size test above guarantees at least
    // one digit, without which it would throw.
    if (digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad();
    }
    latency = std::chrono::milliseconds(std::stoll(std::string(digits)));
  } else if (text != "0") {
    const auto seconds = platform::ParseDuration(text);
    if (!seconds || *seconds > kMaxLatency) return bad();
    latency = *seconds;
  }
  // This catches the millisecond form, which has had no limit check yet: 700000ms is over eleven
  // minutes and is refused here.
  if (latency > kMaxLatency) return bad();
  return latency;
}

// ---------------------------------------------------------------- keys

platform::Result<Key> ParseKeySpec(std::string_view spec) {
  // Only the first two colons separate, so a token may contain colons but an id or secret cannot:
  // a:b:c:d gives id a, secret b and token c:d. The id and the secret must not be empty.
  const std::size_t first = spec.find(':');
  if (first == std::string_view::npos || first == 0) {
    return platform::Error("key must be SECRETID:SECRETKEY[:TOKEN]");
  }
  Key key;
  key.secret_id = std::string(spec.substr(0, first));
  std::string_view rest = spec.substr(first + 1);
  const std::size_t second = rest.find(':');
  // Without a second colon, `second` is npos and substr takes all that is left.
  key.secret_key = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) key.token = std::string(rest.substr(second + 1));
  if (key.secret_key.empty()) return platform::Error("key must be SECRETID:SECRETKEY[:TOKEN]");
  return key;
}

// The first bad line fails the whole text, and no keys are returned. A text with nothing but blank
// lines and comments succeeds with an empty list.
platform::Result<std::vector<Key>> ParseKeyFile(std::string_view text) {
  std::vector<Key> keys;
  std::size_t line_no = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so the number in an error matches what an editor shows.
    ++line_no;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Files with CRLF line ends leave a carriage return here, which would otherwise become part of
    // the secret or token.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Since the line is already trimmed, an indented # also starts a comment. A # further along
    // belongs to the key.
    if (line.empty() || line.front() == '#') continue;
    auto key = ParseKeySpec(line);
    if (!key) {
      return platform::Error("line " + std::to_string(line_no) + ": " + key.error().Message());
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

// ---------------------------------------------------------------- data directory

platform::Result<std::shared_ptr<DataDirLock>> DataDirLock::Acquire(const std::string& dir) {
  // Creates the directory with its missing parents, then locks a .lock file in it. The returned
  // object owns the descriptor and with it the lock.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return platform::Error("cannot create data directory " + dir + ": " + ec.message());
  const std::string path = (std::filesystem::path(dir) / ".lock").string();
  // O_NOFOLLOW makes the open fail if .lock is a symbolic link. O_CLOEXEC keeps the descriptor out
  // of programs this process executes, which would otherwise go on holding the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return platform::Error("cannot lock data directory " + dir + ": " + path + ": " +
                           std::strerror(errno));
  }
  // LOCK_NB fails at once instead of waiting for the other holder. A flock lock belongs to the
  // open file, so a second Acquire fails within the same process too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return platform::Error("data directory " + dir + " is in use by another kavrel-emulator (" +
                             path + " is locked)");
    }
    return platform::Error("cannot lock data directory " + dir + ": " + std::strerror(err));
  }
  return std::shared_ptr<DataDirLock>(new DataDirLock(fd));
}

// Closing the descriptor releases the lock. The .lock file stays, since removing it could let two
// processes lock different files under the same name.
DataDirLock::~DataDirLock() { ::close(fd_); }

// ---------------------------------------------------------------- records

std::optional<std::string> RecordedRequest::HeaderValue(std::string_view name) const {
  // With a repeated header the first value wins; HeaderCount reveals the repetition.
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const HeaderField& h) { return EqualsIgnoreCase(h.name, name); }));
}

// ---------------------------------------------------------------- replies

Reply Reply::Success(const nlohmann::json& members) {
  // Copies the given members into the Response object; anything but a JSON object counts as no
  // members.
  nlohmann::ordered_json response = nlohmann::ordered_json::object();
  if (members.is_object()) {
    for (auto it = members.begin(); it != members.end(); ++it) response[it.key()] = it.value();
  }
  // The placeholder is replaced when the reply is serialized, so one scripted reply served several
  // times carries a new id each time. A RequestId given by the caller is kept.
  if (!response.contains("RequestId")) response["RequestId"] = kRequestIdPlaceholder;
  nlohmann::ordered_json j;
  j["Response"] = std::move(response);
  return Json(200, j.dump());
}

Reply Reply::ServiceError(std::string_view code, std::string_view message) {
  return Json(200, CurrentErrorBody(code, message, kRequestIdPlaceholder));
}

// This shape is flat, with no Response object and no request id in the body; the id still goes out
// in the header that Serialize adds.
Reply Reply::LegacyError(std::int64_t code, std::string_view message, std::string_view code_desc) {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["message"] = message;
  j["codeDesc"] = code_desc;
  return Json(200, j.dump());
}

Reply Reply::BadGatewayHtml() {
  Reply r;
  r.status = 502;
  r.content_type = "text/html";
  r.body =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
      "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n";
  return r;
}

Reply Reply::Empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Fault Fault::Drop(std::size_t after_body_bytes) {
  Fault f;
  f.kind = Kind::kDrop;
  f.bytes = after_body_bytes;
  return f;
}
// Counts bytes of the body as sent, after any compression. The headers go out whole and still
// announce the full length.
Fault Fault::CutOff(std::size_t body_bytes) {
  Fault f;
  f.kind = Kind::kCutOff;
  f.bytes = body_bytes;
  return f;
}
// A stall is a cut-off with a hold: Serve sends the shortened reply at once and lets the end of
// the connection wait.
Fault Fault::Stall(std::size_t body_bytes, std::chrono::milliseconds hold) {
  Fault f = CutOff(body_bytes);
  f.hold = hold;
  return f;
}
Fault Fault::Delay(std::chrono::milliseconds d) {
  Fault f;
  f.delay = d;
  return f;
}
Fault& Fault::WithDelay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}
Fault& Fault::WithReset() {
  reset = true;
  return *this;
}
// Kind, bytes and hold are taken from `other` even when it carries only a delay, so to combine the
// two, add the delay first and the cut-off after it. A zero delay keeps the earlier one, and a
// reset once set stays set.
Fault& Fault::Add(const Fault& other) {
  kind = other.kind;
  bytes = other.bytes;
  hold = other.hold;
  if (other.delay.count() > 0) delay = other.delay;
  reset = reset || other.reset;
  return *this;
}

// Lets a bare fault be queued as a script: the request is still processed as usual, with the fault
// applied to its reply, except that a drop ends it unprocessed.
Reply::Reply(Fault f) : kind(Kind::kProcess), fault(f) {}

// Uses up one place in the script queue while the request is still verified and run, which lets a
// later script hit a later request.
Reply Reply::Process() {
  Reply r;
  r.kind = Kind::kProcess;
  return r;
}

// The bytes go out without a generated status line or headers; only the request id placeholder is
// replaced.
Reply Reply::Raw(std::string bytes) {
  Reply r;
  r.kind = Kind::kRaw;
  r.body = std::move(bytes);
  return r;
}

Reply& Reply::WithStatus(int s, std::string r) {
  status = s;
  reason = std::move(r);
  return *this;
}
Reply& Reply::WithReason(std::string r) {
  reason = std::move(r);
  return *this;
}
Reply& Reply::WithHeader(std::string name, std::string value) {
  headers.push_back(HeaderField{std::move(name), std::move(value)});
  return *this;
}
Reply& Reply::WithContentType(std::string ct) {
  content_type = std::move(ct);
  return *this;
}
Reply& Reply::WithEncoding(std::string encoding) {
  content_encoding = std::move(encoding);
  return *this;
}
Reply& Reply::WithFault(const Fault& f) {
  fault.Add(f);
  return *this;
}
Reply& Reply::WithDelay(std::chrono::milliseconds d) {
  // Sets the delay outright, so zero removes it, whereas WithFault ignores a zero delay.
  fault.delay = d;
  return *this;
}
Reply& Reply::WithBody(std::string b) {
  body = std::move(b);
  return *this;
}
Reply& Reply::WithReset() {
  fault.reset = true;
  return *this;
}

// ---------------------------------------------------------------- emulator

struct Emulator::Impl {
  // Members are initialized in declaration order, so `options` is filled before `records` reads
  // its limits from it. The parameter itself has been moved from by then.
  explicit Impl(Options o)
      : options(std::move(o)), records(options.max_recorded_requests, options.max_recorded_bytes) {
    // Guarantees at least one key, which the CliConfigYaml overload without arguments relies on
    // when it takes the first.
    if (options.keys.empty()) {
      options.keys.push_back(Key{std::string(kDemoSecretId), std::string(kDemoSecretKey), ""});
    }
  }

  void Handle(const internal::IncomingRequest& in, internal::ReplyWriter& writer);
  void Serve(const Reply& reply, const std::string& request_id, internal::ReplyWriter& writer);
  void Record(RecordedRequest request) {
    // The size must be measured before the move empties the request.
    const std::size_t size = RecordSize(request);
    records.Push(std::move(request), size);
  }
  // Copies the keys under the lock, so verification runs without holding it while AddKey may be
  // extending the list.
  VerifyContext Context() const {
    VerifyContext ctx;
    {
      std::lock_guard<std::mutex> lock(mu);
      ctx.keys = options.keys;
    }
    ctx.now = Now();
    ctx.max_clock_skew = options.max_clock_skew;
    // The port is read anew for each context because it is known only once the listener has
    // started.
    const std::string p = std::to_string(port.load());
    ctx.hosts = {"127.0.0.1:" + p, "localhost:" + p};
    ctx.hosts.insert(ctx.hosts.end(), options.extra_hosts.begin(), options.extra_hosts.end());
    return ctx;
  }
  // The storage service gets its time through this method as well, so one offset shifts both
  // services.
  std::chrono::system_clock::time_point Now() const {
    const auto base = options.clock ? options.clock() : std::chrono::system_clock::now();
    return base + std::chrono::seconds(clock_offset_seconds.load());
  }

  Options options;  // keys guarded by mu after Start
  std::atomic<std::int64_t> clock_offset_seconds{0};
  std::unique_ptr<internal::HttpListener> listener;
  std::atomic<std::uint16_t> port{0};

  mutable std::mutex mu;
  std::deque<Reply> scripts;  // guarded by mu
  internal::RecordRing<RecordedRequest> records;
  std::shared_ptr<DataDirLock> dir_lock;  // held from Start to Stop
  internal::CloudApiActions actions;
  std::unique_ptr<internal::ZubService> zub;
  // Works on the store inside zub, so it has to be destroyed before it. Stop does that, and the
  // declaration order gives the same result.
  std::unique_ptr<internal::TaskRunner> runner;
};

// Sends scripted replies and cut-off ones. A drop is decided first because it sends nothing, and
// raw bytes next because they need no serializing.
void Emulator::Impl::Serve(const Reply& reply, const std::string& request_id,
                           internal::ReplyWriter& writer) {
  const Fault& fault = reply.fault;
  // Every scripted reply ends its connection, in an orderly way or by reset.
  auto end = [&](const std::string& bytes) {
    if (fault.reset) {
      writer.Reset(bytes);
    } else {
      writer.Write(bytes, true);
    }
  };
  if (fault.kind == Fault::Kind::kDrop) {
    end({});
    return;
  }
  if (reply.kind == Reply::Kind::kRaw) {
    end(ReplaceAll(reply.body, kRequestIdPlaceholder, request_id));
    return;
  }
  std::string body;
  std::string head = Serialize(reply, request_id, true, &body);
  if (fault.kind != Fault::Kind::kCutOff) {
    writer.Write(head + body, true);
    return;
  }
  // The minimum keeps the cut inside the body: of 100 bytes, a limit of 40 sends 40 and a limit of
  // 500 sends all. Content-Length still names the full size, so the client can tell that bytes are
  // missing.
  const std::string sent = head + body.substr(0, std::min(fault.bytes, body.size()));
  if (fault.hold.count() == 0) {
    end(sent);
    return;
  }
  // The bytes go out now, the end of the connection after the hold.
  writer.Write(sent, true);
  writer.Hold(fault.hold);
  if (fault.reset) writer.Reset({});
}

// Decides in this order: oversized body, script, delay, verification, action. Every path records
// the request exactly once and before writing, so a client that has its reply will not find its
// request still unrecorded.
void Emulator::Impl::Handle(const internal::IncomingRequest& in, internal::ReplyWriter& writer) {
  RecordedRequest rec;
  rec.method = in.method;
  rec.target = in.target;
  rec.headers = in.headers;
  rec.body = in.body;
  rec.request_id = NewRequestId();

  if (in.body_too_large) {
    // Refused before any script or check; the body was never read.
    rec.refusal_code = "RequestSizeLimitExceeded";
    // Copied because the record is moved away on the next line while the reply still needs the id.
    const std::string request_id = rec.request_id;
    Record(std::move(rec));
    Reply reply =
        Reply::Json(413, CurrentErrorBody("RequestSizeLimitExceeded",
                                          "The request body is larger than " +
                                              std::to_string(options.max_body) + " bytes.",
                                          request_id));
    std::string encoded;
    std::string head = Serialize(reply, request_id, true, &encoded);
    // The connection must end here: the unread body would otherwise be taken for the next request.
    writer.Write(head + encoded, true);
    return;
  }

  std::optional<Reply> script;
  {
    // The lock covers only taking the script, so a long delay does not block other requests. Each
    // request uses at most one script, oldest first, and an oversized one uses none.
    std::lock_guard<std::mutex> lock(mu);
    if (!scripts.empty()) {
      script = std::move(scripts.front());
      scripts.pop_front();
    }
  }
  // These scripts settle the request alone: it is neither verified nor run, so it creates no task
  // and counts as no status query. A processing script with any other fault continues below.
  if (script &&
      (script->kind != Reply::Kind::kProcess || script->fault.kind == Fault::Kind::kDrop)) {
    rec.scripted = true;
    const std::string request_id = rec.request_id;
    Record(std::move(rec));
    // If the hold does not complete, the reply is given up and the connection ends with nothing
    // sent.
    if (script->fault.delay.count() > 0 && !writer.Hold(script->fault.delay)) {
      writer.Write({}, true);
      return;
    }
    Serve(*script, request_id, writer);
    return;
  }
  // The wait comes before verification, so the signature is judged by the time after the delay. If
  // the hold fails, the request is recorded but not run.
  if (script && script->fault.delay.count() > 0 && !writer.Hold(script->fault.delay)) {
    Record(std::move(rec));
    writer.Write({}, true);
    return;
  }

  std::string body;
  // Refusals by the verifier and by the actions end alike, as an error body in a 200 reply, with
  // the code kept in the record.
  if (auto refusal = VerifyRequest(rec, Context())) {
    rec.refusal_code = refusal->code;
    body = CurrentErrorBody(refusal->code, refusal->message, rec.request_id);
  } else {
    auto result = actions.Run(rec, rec.request_id);
    if (auto* r = std::get_if<Refusal>(&result)) {
      rec.refusal_code = r->code;
      body = CurrentErrorBody(r->code, r->message, rec.request_id);
    } else {
      body = std::get<std::string>(std::move(result));
    }
  }
  const std::string request_id = rec.request_id;
  // Read before the record is moved away. The connection stays open unless the client asked to
  // close it.
  const auto connection = rec.HeaderValue("Connection");
  const bool close = connection && EqualsIgnoreCase(*connection, "close");
  Record(std::move(rec));

  Reply reply = Reply::Json(200, std::move(body));
  // A processed request takes only the encoding and the faults from its script; a status, headers
  // or body set there are ignored.
  if (script) reply.content_encoding = script->content_encoding;
  // A cut-off reply must go through Serve, which also ends the connection: the client could not
  // tell where a next reply begins after a short body.
  if (script && script->fault.kind == Fault::Kind::kCutOff) {
    reply.fault = script->fault;
    Serve(reply, request_id, writer);
    return;
  }
  std::string encoded;
  std::string head = Serialize(reply, request_id, close, &encoded);
  writer.Write(head + encoded, close);
}

Emulator::Emulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Emulator::~Emulator() { Stop(); }

// Brings the parts up in order of dependence, and a failure undoes those already started, so a
// failed Start leaves neither a listener nor the lock taken here.
platform::Status Emulator::Start() {
  // Stop resets the listener, so the emulator can be started again afterwards.
  if (impl_->listener) return platform::Error("emulator already started");
  if (impl_->options.zub_discard_data && !impl_->options.data_dir.empty()) {
    return platform::Error("discarding object data and a data directory exclude each other");
  }
  if (!impl_->options.data_dir.empty()) {
    // A lock the caller already holds is shared, since acquiring it again would fail even in the
    // same process.
    if (impl_->options.data_dir_lock) {
      impl_->dir_lock = impl_->options.data_dir_lock;
    } else {
      auto lock = DataDirLock::Acquire(impl_->options.data_dir);
      if (!lock) return lock.error();
      impl_->dir_lock = std::move(*lock);
    }
  }
  Impl* impl = impl_.get();
  internal::ServerLimits limits;
  limits.keep_alive_timeout = impl_->options.keep_alive_timeout;
  limits.head_timeout = impl_->options.head_timeout;
  limits.max_connections = impl_->options.max_connections;
  limits.latency = impl_->options.latency;
  // Builds the reply anew on each call, so each has its own request id. The limit is captured by
  // value because `limits` is moved into the listener below.
  limits.busy_reply = [limit = limits.max_connections] {
    const std::string request_id = NewRequestId();
    Reply reply =
        Reply::Json(503, CurrentErrorBody("RequestLimitExceeded",
                                          "Too many connections (at most " + std::to_string(limit) +
                                              " at once); try again.",
                                          request_id));
    reply.WithHeader("Retry-After", "1");
    std::string body;
    std::string head = Serialize(reply, request_id, true, &body);
    return head + body;
  };
  impl_->listener = std::make_unique<internal::HttpListener>(
      [impl](const internal::IncomingRequest& in, internal::ReplyWriter& writer) {
        impl->Handle(in, writer);
      },
      std::move(limits), impl_->options.max_body);
  auto port = impl_->listener->Start(impl_->options.port);
  if (!port) {
    impl_->listener.reset();
    impl_->dir_lock.reset();
    return port.error();
  }
  impl_->port = *port;
  if (impl_->options.zub) {
    // The service gets callbacks instead of copies, so AddKey and SetClockOffset also affect it
    // while it runs. The first one locks Impl's mutex, so the service must not be called with that
    // mutex held.
    impl_->zub = std::make_unique<internal::ZubService>(
        impl_->options,
        [impl] {
          std::lock_guard<std::mutex> lock(impl->mu);
          return impl->options.keys;
        },
        [impl] { return impl->Now(); });
    if (auto status = impl_->zub->Start(); !status) {
      // Dropped before Stop, which would otherwise also call Stop on the service that failed to
      // start. The runner below is handled the same way.
      impl_->zub.reset();
      Stop();
      return status;
    }
    // Without a data directory there is no runner, and tasks only follow their scripted states.
    if (!impl_->options.data_dir.empty()) {
      impl_->runner = std::make_unique<internal::TaskRunner>(
          impl_->zub->store(), impl_->options.data_dir, impl_->zub->port(),
          impl_->options.task_pause,
          [](const std::string& line) { std::cerr << "kavrel-emulator: " << line << std::endl; });
      if (auto status = impl_->runner->Start(); !status) {
        impl_->runner.reset();
        Stop();
        return status;
      }
      // Done last, so requests reach only a runner that has started. Its last task number makes
      // new ids continue after the tasks it already knows.
      impl_->actions.SetRunner(impl_->runner.get(), impl_->runner->LastTaskNumber());
    }
  }
  return platform::Status::Ok();
}

// Takes the parts down with the directory lock last, so no other emulator can enter the directory
// while this one may still write to it. The destructor calls this again after an explicit Stop,
// and the pointer checks skip what is already gone.
void Emulator::Stop() {
  if (impl_->runner) {
    // SetRunner waits for the actions' mutex, so a request using the runner finishes first and
    // later ones no longer see it. Only then may it be destroyed.
    impl_->actions.SetRunner(nullptr, 0);
    impl_->runner->Stop();
    impl_->runner.reset();
  }
  // The service object is kept, so stored objects and recorded requests can still be queried until
  // the next Start replaces it.
  if (impl_->zub) impl_->zub->Stop();
  if (impl_->listener) {
    impl_->listener->Stop();
    impl_->listener.reset();
  }
  // Gives up only this reference: a lock passed in through the options stays held as long as the
  // options or the caller keep it.
  impl_->dir_lock.reset();
}

bool Emulator::running() const { return impl_->listener && impl_->listener->running(); }
// Zero before the first Start; after Stop it still returns the last port.
std::uint16_t Emulator::port() const { return impl_->port.load(); }
std::string Emulator::endpoint() const { return "127.0.0.1:" + std::to_string(port()); }

// Needs a started emulator, since the endpoint would otherwise name port 0. Values are quoted so
// that colons and other special characters stay plain text.
std::string Emulator::CliConfigYaml(const Key& key) const {
  std::string out = "kavrel:\n  base:\n";
  out += "    secretid: " + YamlQuote(key.secret_id) + "\n";
  out += "    secretkey: " + YamlQuote(key.secret_key) + "\n";
  out += "    sessiontoken: " + YamlQuote(key.token) + "\n";
  out += "    scheme: http\n";
  out += "    endpoint: " + YamlQuote(endpoint()) + "\n";
  return out;
}

std::string Emulator::CliConfigYaml() const { return CliConfigYaml(keys().front()); }

void Emulator::AddKey(Key key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->options.keys.push_back(std::move(key));
}

std::vector<Key> Emulator::keys() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->options.keys;
}

void Emulator::SetClockOffset(std::chrono::seconds offset) {
  // Replaces the earlier offset instead of adding to it: 60 followed by 30 leaves the clock 30
  // seconds ahead.
  impl_->clock_offset_seconds = offset.count();
}

void Emulator::Script(Reply reply, std::size_t times) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Queues separate copies, one for each request to be affected; zero times queues nothing.
  for (std::size_t i = 0; i < times; ++i) impl_->scripts.push_back(reply);
}

std::size_t Emulator::PendingScripts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->scripts.size();
}

void Emulator::ClearScripts() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.clear();
}

void Emulator::SetTaskStates(const std::string& task_id, const std::vector<std::int64_t>& states) {
  impl_->actions.SetTaskSteps(task_id, internal::CloudApiActions::StepsFromStates(states));
}

void Emulator::SetTaskSteps(const std::string& task_id, std::vector<TaskStep> steps) {
  impl_->actions.SetTaskSteps(task_id, std::move(steps));
}

void Emulator::SetNewTaskStates(const std::vector<std::int64_t>& states) {
  impl_->actions.SetNewTaskStates(states);
}

void Emulator::OmitTaskMembers(const std::string& task_id, std::vector<std::string> members) {
  impl_->actions.OmitTaskMembers(task_id, std::move(members));
}

std::vector<CreatedTask> Emulator::CreatedTasks() const { return impl_->actions.CreatedTasks(); }

// The runner exists only between Start and Stop, and only with both storage and a data directory.
platform::Status Emulator::CreateFileSystem(const std::string& id) {
  if (!impl_->runner)
    return platform::Error("file systems need a started emulator with a data directory");
  return impl_->runner->CreateFileSystem(id);
}

std::string Emulator::FileSystemDir(const std::string& id) const {
  // Only joins the path; it does not check that the file system exists.
  return (std::filesystem::path(impl_->options.data_dir) / id).string();
}

std::optional<TaskStep> Emulator::WaitTask(const std::string& task_id,
                                           std::chrono::milliseconds timeout) {
  if (!impl_->runner) return std::nullopt;
  return impl_->runner->WaitFinished(task_id, timeout);
}

std::size_t Emulator::StatusQueries(const std::string& task_id) const {
  return impl_->actions.StatusQueries(task_id);
}

// Runs the same check as a live request, with the current keys and clock, but records nothing and
// runs no action.
std::optional<Refusal> Emulator::Verify(const RecordedRequest& request) const {
  return VerifyRequest(request, impl_->Context());
}

std::vector<RecordedRequest> Emulator::Requests() const { return impl_->records.Snapshot(); }

std::size_t Emulator::RequestCount() const {
  return static_cast<std::size_t>(impl_->records.total());
}

bool Emulator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->records.WaitForTotal(count, timeout);
}

void Emulator::ClearRequests() { impl_->records.Clear(); }

// ---------------------------------------------------------------- object storage

namespace {
platform::Status NotStarted() {
  return platform::Error("the object storage listener is not started");
}
std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  // Drops fractions of a second, as object times are passed to the store in whole seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

std::uint16_t Emulator::zub_port() const { return impl_->zub ? impl_->zub->port() : 0; }

std::string Emulator::zub_domain() const {
  return impl_->zub ? impl_->zub->domain() : std::string();
}

std::string Emulator::ZubHost(std::string_view bucket, std::string_view region) const {
  // Bucket b-1 in ap-guangzhou with domain localhost gives b-1.zub.ap-guangzhou.localhost. The
  // port is not included, and the domain is empty until Start has made the service.
  return std::string(bucket) + ".zub." + std::string(region) + "." + zub_domain();
}

platform::Status Emulator::CreateBucket(const std::string& bucket, bool pns,
                                        std::string_view region) {
  if (!impl_->zub) return NotStarted();
  return impl_->zub->store().CreateBucket(bucket, pns, std::string(region));
}

bool Emulator::BucketExists(const std::string& bucket) const {
  // Tests whether the store has an answer, not what it is: a bucket whose pns flag is false exists
  // too.
  return impl_->zub && impl_->zub->store().BucketPns(bucket).has_value();
}

// Writes straight into the store, so the call needs no signature, meets no scripted fault and is
// not recorded as a request. The time comes from the emulator's shifted clock.
platform::Status Emulator::PutObject(const std::string& bucket, const std::string& key,
                                     std::string data) {
  if (!impl_->zub) return NotStarted();
  auto result =
      impl_->zub->store().Put(bucket, key, std::move(data), "", "", Seconds(impl_->Now()));
  if (auto* e = std::get_if<internal::ZubError>(&result))
    return platform::Error(e->code + ": " + e->message);
  return platform::Status::Ok();
}

platform::Status Emulator::CreateSyntheticBucket(const std::string& bucket,
                                                 const ZubSyntheticKeys& keys) {
  if (!impl_->zub) return NotStarted();
  return impl_->zub->store().CreateSyntheticBucket(bucket, keys, Seconds(impl_->Now()));
}

platform::Status Emulator::AddObjects(const std::string& bucket, std::size_t count,
                                      const std::function<ZubObjectSpec(std::size_t)>& generator) {
  if (!impl_->zub) return NotStarted();
  return impl_->zub->store().AddObjects(bucket, count, generator, Seconds(impl_->Now()));
}

std::optional<std::string> Emulator::GetObject(const std::string& bucket,
                                               const std::string& key) const {
  if (!impl_->zub) return std::nullopt;
  auto m = impl_->zub->store().Get(bucket, key);
  // An object whose bytes were discarded looks the same as a missing one here; HeadObject still
  // describes it.
  if (!m || (m->first.body && m->first.body->discarded)) return std::nullopt;
  return std::move(m->second);
}

std::optional<ZubObjectInfo> Emulator::HeadObject(const std::string& bucket,
                                                  const std::string& key) const {
  if (!impl_->zub) return std::nullopt;
  auto m = impl_->zub->store().Head(bucket, key);
  if (!m) return std::nullopt;
  return ZubObjectInfo{
      key, m->size, m->etag.str(), m->crc64, std::string(m->content_type()), std::string(m->acl())};
}

std::size_t Emulator::ObjectCount(const std::string& bucket) const {
  return impl_->zub ? impl_->zub->store().Count(bucket) : 0;
}

std::vector<ZubUploadInfo> Emulator::Uploads() const {
  return impl_->zub ? impl_->zub->store().Uploads() : std::vector<ZubUploadInfo>();
}

void Emulator::ScriptZub(ZubFault fault) {
  // Without a service the fault is silently lost, so queue faults only after Start.
  if (impl_->zub) impl_->zub->AddFault(std::move(fault));
}

std::size_t Emulator::PendingZubFaults() const {
  return impl_->zub ? impl_->zub->PendingFaults() : 0;
}

void Emulator::ClearZubFaults() {
  if (impl_->zub) impl_->zub->ClearFaults();
}

std::vector<ZubRecordedRequest> Emulator::ZubRequests() const {
  return impl_->zub ? impl_->zub->Requests() : std::vector<ZubRecordedRequest>();
}

std::size_t Emulator::ZubRequestCount() const {
  return impl_->zub ? impl_->zub->RequestCount() : 0;
}

bool Emulator::WaitForZubRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  // Returns false at once, without waiting, when there is no service.
  return impl_->zub && impl_->zub->WaitForRequests(count, timeout);
}

void Emulator::ClearZubRequests() {
  if (impl_->zub) impl_->zub->ClearRequests();
}

std::uint64_t Emulator::ZubConnections() const {
  return impl_->zub ? impl_->zub->Connections() : 0;
}

std::size_t Emulator::ZubRequestsInFlight() const {
  return impl_->zub ? impl_->zub->InFlight() : 0;
}

std::size_t Emulator::PeakZubRequestsInFlight() const {
  return impl_->zub ? impl_->zub->PeakInFlight() : 0;
}

void Emulator::ResetPeakZubRequestsInFlight() {
  if (impl_->zub) impl_->zub->ResetPeakInFlight();
}

}  // namespace kavrel::emulator
