// Local emulator of the provider's cloud API service ("kavra", version
// "2022-05-19"), for protocol and end-to-end tests.
//
// It listens on 127.0.0.1 only. Every request is checked as the service would
// check it (method and path, required headers, Content-Type, a timestamp within
// five minutes of the emulator's clock, the Host header, the "QX3-HMAC-SHA256"
// signature recomputed from the key table, the session token, the version and
// the action), then the action runs: CreateDataRepositoryTask makes a task,
// DescribeDataRepositoryTaskStatus reports it. A refused request gets HTTP 200
// with the current error form
//   {"Response":{"Error":{"Code":C,"Message":M},"RequestId":R}}
// and every reply carries a fresh RequestId (also as header "X-QX-RequestId").
//
// Faults and canned replies are scripted through a queue: each request, after
// it is recorded, takes the next scripted Reply (when there is one) instead of
// the normal handling. Faults that a well-behaved HTTP server never produces
// (a dropped connection, a reply cut off midway, a custom status line, an
// unknown Content-Encoding) are written as raw bytes on the same listener, so
// a client under test needs only one endpoint. Scripted replies end the
// connection after they are written; normal replies keep it alive.
//
// The object storage service has its own listener and port in the same
// Emulator (see "object storage" below and emulator/README.md): bucket hosts
// "<bucket>.zub.<region>.<zub_domain>:PORT", the HMAC-SHA1 "Authorization"
// header checked against the same keys, bucket head and listing, object
// head/put/get, the multipart requests, and faults of its own (ZubFault; the
// faults of the exchange itself, Fault, are the same on both listeners).
// Script, Requests and Verify address the cloud API listener only.
//
// Each connection has a thread of its own, so a slow client (or a scripted
// delay, which Stop cuts short) holds up no other. Connection limits, read
// deadlines and body caps are set in Options; the request records of each
// listener are a bounded ring (Options::max_recorded_requests) with running
// counts beside it (RequestCount, WaitForRequests).
//
// Thread-safety: every public member may be called from any thread while the
// server runs. Start/Stop must not race each other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/signature.h"
#include "platform/result.h"

namespace kavrel::emulator {

// Demo access key used when no key is configured. It guards nothing but a
// local test double; never use it against a real service.
inline constexpr std::string_view kDemoSecretId = "AKIDKAVRELEMULATORDEMOKEY0000000001";
inline constexpr std::string_view kDemoSecretKey = "kavrelEmulatorDemoSecretKey000001";

inline constexpr std::string_view kServiceName = "kavra";
inline constexpr std::string_view kServiceVersion = "2022-05-19";

// Written into a scripted body, replaced by the reply's fresh request id.
inline constexpr std::string_view kRequestIdPlaceholder = "{{RequestId}}";

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Key {
  std::string secret_id;
  std::string secret_key;
  std::string token;  // empty for a permanent key; then no token may be sent
};

// Parses a latency: "0", a whole number of milliseconds ("20ms") or a
// duration in whole units ("2s", "1m"); at most kMaxLatency.
inline constexpr std::chrono::milliseconds kMaxLatency = std::chrono::minutes(10);
platform::Result<std::chrono::milliseconds> ParseLatency(std::string_view text);

// Parses "SECRETID:SECRETKEY[:TOKEN]" (the token is everything after the
// second ':').
platform::Result<Key> ParseKeySpec(std::string_view spec);
// One spec per line; blank lines and lines starting with '#' are skipped.
platform::Result<std::vector<Key>> ParseKeyFile(std::string_view text);

// A refusal: the error code and message of the current error form.
struct Refusal {
  std::string code;
  std::string message;
};

struct HeaderField {
  std::string name;   // letter case as received
  std::string value;  // as received, without the surrounding blanks
};

// One request as it reached the emulator.
struct RecordedRequest {
  std::string method;
  std::string target;                // request target as sent, with any query
  std::vector<HeaderField> headers;  // order and letter case as received
  std::string body;
  std::string request_id;  // the RequestId of the reply we sent
  // Error code of the refusal we sent; empty when the request was accepted
  // or answered by a scripted reply.
  std::string refusal_code;
  bool scripted = false;  // answered by a scripted reply

  // First value of `name` (compared without regard to case).
  std::optional<std::string> HeaderValue(std::string_view name) const;
  std::size_t HeaderCount(std::string_view name) const;
};

// What a scripted fault does to the exchange itself, in one vocabulary for
// both listeners. Script it alone (Script(Fault::Drop()),
// ScriptZub(Fault::Drop())) or on a reply it shapes
// (Reply::Success().WithFault(Fault::CutOff(5)),
// ZubFault(Fault::Drop(1000)).On("PUT")).
struct Fault {
  enum class Kind {
    kNone,    // answer in full (after any delay)
    kDrop,    // read the request, then hang up without a byte
    kCutOff,  // send the head and `bytes` body bytes (after encoding), then hang up
  };
  static constexpr std::size_t kAll = static_cast<std::size_t>(-1);

  Kind kind = Kind::kNone;
  // kDrop: request body bytes read first (all when kAll; the cloud API
  // listener has always read the whole body). kCutOff: reply body bytes sent.
  std::size_t bytes = kAll;
  // kCutOff: keep the connection open this long after the bytes sent, so a
  // client waits for the rest of the body (a stall mid-reply).
  std::chrono::milliseconds hold{0};
  // Wait before answering. Stop cuts it short, and so does a client that
  // hangs up (it gave up; the request is then not handled).
  std::chrono::milliseconds delay{0};
  // End the connection with a TCP reset instead of an orderly close.
  bool reset = false;

  static Fault Drop(std::size_t after_body_bytes = kAll);
  // The reply is announced with its full length, but only `body_bytes` of its
  // body are sent before the connection closes.
  static Fault CutOff(std::size_t body_bytes);
  // Like CutOff, but the connection then stays open for `hold` with nothing
  // more sent: a reply that stalls midway.
  static Fault Stall(std::size_t body_bytes, std::chrono::milliseconds hold);
  // Wait `delay`, then answer as usual.
  static Fault Delay(std::chrono::milliseconds delay);

  Fault& WithDelay(std::chrono::milliseconds d);
  Fault& WithReset();
  // Takes the kind, bytes and hold of `other`; a delay or reset of either stays.
  Fault& Add(const Fault& other);
};

// A scripted reply. Build with the factories, adjust with the With*
// members:  Reply::ServiceError("InternalError", "boom").WithStatus(500).
struct Reply {
  enum class Kind {
    kReply,    // write the reply below
    kProcess,  // handle the request normally; a content_encoding set here
               // encodes the normal reply
    kRaw,      // send `body` as the whole reply, byte for byte, then close
  };

  Reply() = default;
  // The normal handling with `fault` around it (a Drop answers nothing).
  Reply(Fault fault);  // NOLINT(google-explicit-constructor): scripts read as faults

  Kind kind = Kind::kReply;
  int status = 200;
  std::string reason;                             // empty: the standard phrase of `status`
  std::string content_type = "application/json";  // empty: no Content-Type
  // "gzip" and "deflate" (raw DEFLATE, no zlib wrapper) compress `body`; any
  // other value is only sent as the header, with `body` unchanged.
  std::string content_encoding;
  std::vector<HeaderField> headers;  // extra headers, sent as written
  std::string body;                  // before encoding; see kRequestIdPlaceholder
  Fault fault;                       // how the reply goes out

  // {"Response":{...members...,"RequestId":<fresh>}} with status 200. Also
  // the way to script members of the wrong JSON type or missing members:
  //   Reply::Success({{"TaskId", "t-1"}, {"Status", "2"}})
  static Reply Success(const nlohmann::json& members = nlohmann::json::object());
  // Current error form.
  static Reply ServiceError(std::string_view code, std::string_view message);
  // Older error form {"code":N,"message":M,"codeDesc":D}.
  static Reply LegacyError(std::int64_t code, std::string_view message, std::string_view code_desc);
  // A proxy's HTML page, status 502 "Bad Gateway", Content-Type text/html.
  static Reply BadGatewayHtml();
  // Status `status` with an empty body (Content-Length 0).
  static Reply Empty(int status = 200);
  // Any status and body as JSON text.
  static Reply Json(int status, std::string body);
  static Reply Process();
  // `bytes` as the whole reply (status line and headers included, or any
  // garbage); kRequestIdPlaceholder is replaced.
  static Reply Raw(std::string bytes);

  Reply& WithStatus(int status, std::string reason = {});
  Reply& WithReason(std::string reason);
  Reply& WithHeader(std::string name, std::string value);
  Reply& WithContentType(std::string content_type);
  Reply& WithEncoding(std::string content_encoding);
  Reply& WithBody(std::string body);
  Reply& WithFault(const Fault& f);                   // fault.Add(f)
  Reply& WithDelay(std::chrono::milliseconds delay);  // fault.delay
  Reply& WithReset();                                 // fault.reset
};

// One answer of DescribeDataRepositoryTaskStatus.
struct TaskStep {
  std::int64_t status = 0;
  std::uint64_t finished_file_number = 0;
  std::uint64_t finished_capacity = 0;
};

// A task made by an accepted CreateDataRepositoryTask.
struct CreatedTask {
  std::string task_id;
  nlohmann::json params;  // the request body as received (a JSON object)
};

// ---------------------------------------------------------------- object storage

// Default region label in the object storage hosts that tests build.
inline constexpr std::string_view kZubDefaultRegion = "ap-guangzhou";

// One object to store, for AddObjects.
struct ZubObjectSpec {
  std::string key;
  std::string data;
};

// The keys of a synthetic bucket: `before`, the number i (0 <= i < count)
// in decimal with leading zeros to `width` digits, then `after`; e.g.
// {"dir/k", 7, ".dat", 10000000} holds "dir/k0000000.dat" to
// "dir/k9999999.dat". Keys are made when a request needs them, so a bucket
// of any size costs no memory; every object is empty.
struct ZubSyntheticKeys {
  std::string before;
  int width = 10;  // 1 to 19
  std::string after;
  std::uint64_t count = 0;  // at most 10^width
};

// What the emulator holds for one object.
struct ZubObjectInfo {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;  // without quotes: hex MD5, or hex MD5 of part digests "-N"
  std::uint64_t crc64 = 0;
  std::string content_type;
  std::string acl;  // the "x-zub-acl" it was stored with
};

// An unfinished multipart upload.
struct ZubUploadInfo {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::vector<int> parts;  // part numbers held, ascending
};

// A scripted fault of the object storage listener. Build with the factories
// (or from a Fault), narrow with On/WithQuery, repeat with Times:
//   ZubFault::Status(503).On("PUT").WithQuery("partNumber").Times(2)
//   ZubFault(Fault::Drop(1000)).On("PUT")
// A request takes the first queued fault that matches it and has uses left;
// faults that answer in place of the service (Status, Json, ErrorDocument,
// Body, and a Fault::Drop) skip every check. The others let the request be
// handled normally, with `fault` (a delay, a cut-off reply) around it.
struct ZubFault {
  enum class Kind {
    kProcess,        // handle the request normally (`fault` does the rest)
    kStatus,         // `status` with an XML "Error" body (none for HEAD)
    kJson,           // `status` with {"code":..,"message":..,"request_id":..}
    kErrorDocument,  // status 200 with an XML "Error" document as body
    kWrongCrc,       // handle; "x-zub-hash-crc64ecma" off by one, or `crc_text`
    kNoCrc,          // handle; no "x-zub-hash-crc64ecma"
    kBody,           // `status` with `content_type` and the raw `body`, sent as
                     // written (a truncated or malformed document, say)
  };
  static constexpr std::size_t kAll = Fault::kAll;

  ZubFault() = default;
  ZubFault(Fault f);  // NOLINT(google-explicit-constructor): scripts read as faults

  Kind kind = Kind::kStatus;
  std::string method;                      // empty: any
  std::string path;                        // decoded request path ("/" or "/<key>"); empty: any
  std::string query;                       // a query parameter that must be present; empty: any
  std::optional<std::string> query_value;  // and the value it must have
  std::size_t times = 1;
  int status = 500;
  std::string code;  // empty: derived from the status
  std::string message;
  Fault fault;               // any kind: its delay first; a drop or cut-off of the exchange
  std::string crc_text;      // kWrongCrc: the header value to send instead
  std::string content_type;  // kBody; empty: no Content-Type
  std::string body;          // kBody

  static ZubFault Status(int status, std::string code = {}, std::string message = {});
  static ZubFault Json(int status, std::int64_t code, std::string message);
  static ZubFault ErrorDocument(std::string code, std::string message);
  static ZubFault WrongCrc(std::string crc_text = {});
  static ZubFault NoCrc();
  // Answers in place of the service with exactly this status, content type
  // and body (for HEAD the body is announced, not sent).
  static ZubFault Body(int status, std::string content_type, std::string body);

  ZubFault& On(std::string method, std::string path = {});
  ZubFault& WithQuery(std::string parameter);
  // The parameter must be present with exactly this (decoded) value.
  ZubFault& WithQuery(std::string parameter, std::string value);
  ZubFault& Times(std::size_t n);
  ZubFault& WithFault(const Fault& f);               // fault.Add(f)
  ZubFault& WithDelay(std::chrono::milliseconds d);  // fault.delay
};

// One request as the object storage listener saw it.
struct ZubRecordedRequest {
  std::string method;
  std::string target;  // as sent, with the query
  std::string host;
  std::string bucket;                                      // from the Host header; empty when none
  std::string key;                                         // decoded path without the leading "/"
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::vector<HeaderField> headers;
  std::uint64_t body_size = 0;  // body bytes read
  std::string body;             // the first 64 KiB of the body
  int status = 0;               // status sent; 0 when the connection was dropped
  std::string error_code;       // the refusal's code; empty on success
  std::string request_id;
  bool faulted = false;  // a scripted fault applied
  // Time from the parsed request head to the reply being ready (body reading
  // and any scripted delay included, sending excluded): the server's share.
  std::chrono::nanoseconds handle_time{0};

  std::optional<std::string> HeaderValue(std::string_view name) const;
  std::size_t HeaderCount(std::string_view name) const;
  std::optional<std::string> QueryValue(std::string_view name) const;
};

// An exclusive lock on a data directory (flock on "<dir>/.lock"), held while
// the object lives, so that two emulators never share one directory.
class DataDirLock {
 public:
  // Creates the directory when missing. Fails when another process (or
  // another lock in this one) holds it; the message names the directory.
  static platform::Result<std::shared_ptr<DataDirLock>> Acquire(const std::string& dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

struct Options {
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::vector<Key> keys;   // empty: the demo key pair
  Clock clock;             // empty: the system clock
  std::chrono::seconds max_clock_skew{300};
  // Host header values accepted besides "127.0.0.1:PORT" and "localhost:PORT".
  std::vector<std::string> extra_hosts;
  // How long a kept-alive connection may stay idle (also before its first
  // request).
  std::chrono::seconds keep_alive_timeout{5};
  // Both listeners: a request head must arrive in full within this time of
  // its first byte; a client that trickles it gets 408 and is disconnected.
  std::chrono::milliseconds head_timeout{10000};
  // Both listeners: connections served at once. One beyond the limit gets a
  // 503 reply at once and is closed; past 64 more, new connections wait in
  // the kernel's queue until one ends.
  std::size_t max_connections = 128;
  // Both listeners: each reply starts this long after its request head
  // arrived, as a network round trip would add (0: at once). Connections
  // are delayed independently; Stop and a client that hangs up cut it short.
  std::chrono::milliseconds latency{0};
  // Cloud API request bodies longer than this are answered with 413.
  std::size_t max_body = 4 * 1024 * 1024;
  // Each listener keeps the most recent request records within both bounds
  // (record sizes are estimated: body kept, headers, target); the running
  // counts include the records dropped.
  std::size_t max_recorded_requests = 20000;
  std::size_t max_recorded_bytes = 64 * 1024 * 1024;

  // Object storage listener.
  bool zub = true;  // start it
  // With a data directory, data-flow tasks move data (see task_runner.h),
  // waiting this long after each file.
  std::chrono::milliseconds task_pause{0};
  std::uint16_t zub_port = 0;  // 0: an ephemeral port
  // Storage domain without the port: hosts are
  // "<bucket>.zub.<region>.<zub_domain>:<zub_port>".
  std::string zub_domain = "localhost";
  // When set, buckets and objects live here (a directory per bucket) and
  // survive a restart; otherwise in memory.
  // The data directory is locked (DataDirLock) from Start to Stop; a lock
  // already taken on it can be handed over here instead.
  std::string data_dir;
  std::shared_ptr<DataDirLock> data_dir_lock;
  // Longer object and part bodies are refused with 413 EntityTooLarge.
  std::uint64_t zub_max_body = 1ull << 30;
  // Keep no object bytes: puts, parts and completions answer as usual
  // (ETag and CRC-64 of what was sent) and objects keep their size, ETag
  // and CRC-64 for HEAD and listings, but a GET of one answers 501
  // NotImplemented. For uploads of many gigabytes; excludes `data_dir`.
  bool zub_discard_data = false;
  // Serve the control endpoints under "/_emulator/" on the storage domain's
  // own host (no bucket): faults, request log, connection count, buckets.
  // Unauthenticated (loopback only), hence off unless asked for.
  bool zub_admin = false;
  std::chrono::seconds zub_max_clock_skew{900};
};

class Emulator {
 public:
  explicit Emulator(Options options = {});
  ~Emulator();  // stops
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Binds 127.0.0.1:port and returns once connections are accepted.
  platform::Status Start();
  // Stops accepting, cuts scripted delays short and joins every thread.
  void Stop();
  bool running() const;

  std::uint16_t port() const;
  // "127.0.0.1:PORT", which is also the Host a client must sign.
  std::string endpoint() const;
  // A configuration file for kavrel-cli that reaches this emulator with `key`
  // (scheme http, endpoint 127.0.0.1:PORT).
  std::string CliConfigYaml(const Key& key) const;
  std::string CliConfigYaml() const;  // with the first configured key

  // --- credentials and clock
  void AddKey(Key key);
  std::vector<Key> keys() const;
  // Added to the clock the timestamp check uses.
  void SetClockOffset(std::chrono::seconds offset);

  // --- scripting: the next `times` requests get `reply`, after what is queued
  void Script(Reply reply, std::size_t times = 1);
  std::size_t PendingScripts() const;
  void ClearScripts();

  // --- tasks. Without a script a task reports 0, 1, 2 on its first three
  // status queries and 2 afterwards; step i reports i*10 finished files and
  // i*1048576 finished capacity. The last scripted step repeats.
  void SetTaskStates(const std::string& task_id, const std::vector<std::int64_t>& states);
  void SetTaskSteps(const std::string& task_id, std::vector<TaskStep> steps);
  // Tasks created from now on follow these states instead of 0, 1, 2.
  void SetNewTaskStates(const std::vector<std::int64_t>& states);
  // Leave these members ("TaskId", "Status", "FinishedFileNumber",
  // "FinishedCapacity", "RequestId") out of the task's status replies.
  void OmitTaskMembers(const std::string& task_id, std::vector<std::string> members);
  std::vector<CreatedTask> CreatedTasks() const;
  // With a data directory: the directory of file system `id` (created when
  // missing), where data-flow tasks read and write.
  platform::Status CreateFileSystem(const std::string& id);
  std::string FileSystemDir(const std::string& id) const;
  std::size_t StatusQueries(const std::string& task_id) const;
  // With a data directory: waits until a task that moves data has finished
  // or failed (status 2 or 3), at most `timeout`; its step then (nullopt
  // for a task that does not move data).
  std::optional<TaskStep> WaitTask(const std::string& task_id, std::chrono::milliseconds timeout);

  // Runs the service's checks on a recorded request with this emulator's
  // keys, clock and hosts (nullopt: it passes), e.g. to see that a request
  // answered by a scripted fault was still correctly signed.
  std::optional<Refusal> Verify(const RecordedRequest& request) const;

  // --- records, in arrival order: the most recent ones (see
  // Options::max_recorded_requests)
  std::vector<RecordedRequest> Requests() const;
  // Requests recorded since the start or the last ClearRequests, including
  // those the records no longer hold.
  std::size_t RequestCount() const;
  // Waits until RequestCount() reaches `count`; false when `timeout` passed.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // --- object storage listener
  std::uint16_t zub_port() const;
  // "<zub_domain>:PORT": what a client sets as its storage domain.
  std::string zub_domain() const;
  // "<bucket>.zub.<region>.<zub_domain>:PORT".
  std::string ZubHost(std::string_view bucket, std::string_view region = kZubDefaultRegion) const;

  // Buckets: lowercase letters, digits and "-", up to 63 characters. A PNS
  // bucket answers HEAD with "X-Zub-Bucket-Arch: PNS". A bucket belongs to a
  // region (same characters), kZubDefaultRegion unless given: data-flow
  // tasks name it with the request's region. The storage listener serves a
  // bucket under any region label of its host.
  platform::Status CreateBucket(const std::string& bucket, bool pns = false,
                                std::string_view region = kZubDefaultRegion);
  bool BucketExists(const std::string& bucket) const;
  platform::Status PutObject(const std::string& bucket, const std::string& key, std::string data);
  // Stores generator(0) .. generator(count-1); fast for millions of small
  // objects in memory (no disk IO unless a data directory is set).
  platform::Status AddObjects(const std::string& bucket, std::size_t count,
                              const std::function<ZubObjectSpec(std::size_t)>& generator);
  // A read-only flat bucket of `keys.count` empty objects whose keys are made
  // on demand (see ZubSyntheticKeys): listings, HEAD and GET serve them;
  // writes are refused with 403 AccessDenied. Kept in memory only (also with
  // a data directory); replaces a bucket of the same name.
  platform::Status CreateSyntheticBucket(const std::string& bucket, const ZubSyntheticKeys& keys);
  // nullopt also for an object whose bytes were discarded (zub_discard_data).
  std::optional<std::string> GetObject(const std::string& bucket, const std::string& key) const;
  std::optional<ZubObjectInfo> HeadObject(const std::string& bucket, const std::string& key) const;
  std::size_t ObjectCount(const std::string& bucket) const;
  std::vector<ZubUploadInfo> Uploads() const;

  // Faults, queued after those already there.
  void ScriptZub(ZubFault fault);
  std::size_t PendingZubFaults() const;  // uses left in all queued faults
  void ClearZubFaults();

  // The most recent requests, in arrival order (see RequestCount for counts).
  std::vector<ZubRecordedRequest> ZubRequests() const;
  // Requests recorded since the start or the last ClearZubRequests,
  // including those the records no longer hold.
  std::size_t ZubRequestCount() const;
  // Waits until ZubRequestCount() reaches `count`; false when `timeout` passed.
  bool WaitForZubRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  void ClearZubRequests();
  // Connections the listener accepted since it started.
  std::uint64_t ZubConnections() const;
  // Storage requests being handled at this moment (from their parsed head
  // until their reply has gone out, any latency and scripted delay
  // included), and the most there were at once since the start or the last
  // ResetPeakZubRequestsInFlight: how far a client's requests overlap.
  std::size_t ZubRequestsInFlight() const;
  std::size_t PeakZubRequestsInFlight() const;
  // The peak starts again from the requests in flight now.
  void ResetPeakZubRequestsInFlight();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::emulator
