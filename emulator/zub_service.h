// The object storage side of the emulator: routes requests of the listener to
// the store, checks their signatures, applies scripted faults and records
// what it saw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/record_ring.h"
#include "emulator/zub_server.h"
#include "emulator/zub_store.h"

namespace kavrel::emulator::internal {

// The outcome of the signature checks; nullopt from VerifyZubRequest when it passes.
struct ZubVerifyInput {
  std::string method;
  std::string decoded_path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::vector<HeaderField> headers;
  std::vector<Key> keys;
  std::int64_t now = 0;  // seconds since the epoch
  std::int64_t max_skew = 900;
};

// Checks the "Authorization" header as the service does. Codes:
//   AccessDenied                 no Authorization header, or one sent twice,
//                                or an "x-zub-" header left out of the signature
//   AuthorizationHeaderMalformed  fields missing/unknown, algorithm other than
//                                sha1, malformed times, host not signed
//   InvalidAccessKeyId           the access key is not in the key table
//   RequestTimeTooSkewed         now outside the signed time windows (± skew)
//   SignatureDoesNotMatch        header or parameter lists that do not match
//                                the request, or a wrong signature
//   InvalidSecurityToken         token missing or wrong, or sent for a
//                                permanent key
std::optional<ZubError> VerifyZubRequest(const ZubVerifyInput& in);

// Appends one entry of a listing reply: "<Contents>" for an object, or
// "<CommonPrefixes>" for a grouped prefix (meta null), its key percent-encoded
// with `url`, XML-escaped otherwise.
void AppendListEntry(std::string& out, const std::string& key, const ZubObjectMeta* meta, bool url,
                     std::string_view last_modified);

class ZubService {
 public:
  ZubService(const Options& options, std::function<std::vector<Key>()> keys,
             std::function<std::chrono::system_clock::time_point()> now);
  ~ZubService();

  platform::Status Start();
  void Stop();
  bool running() const { return server_ && server_->running(); }
  std::uint16_t port() const { return port_.load(); }
  std::string domain() const;  // "<domain>:PORT"

  ZubStore& store() { return store_; }
  const ZubStore& store() const { return store_; }

  void AddFault(ZubFault fault);
  std::size_t PendingFaults() const;
  void ClearFaults();
  std::vector<ZubRecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();
  std::uint64_t Connections() const { return server_ ? server_->accepted_connections() : 0; }

 private:
  void Handle(ZubExchange& ex);
  // The control endpoints; returns the status sent.
  int HandleAdmin(ZubExchange& ex, const std::string& path, const std::string& request_id);

  Options options_;
  std::function<std::vector<Key>()> keys_;
  std::function<std::chrono::system_clock::time_point()> now_;
  ZubStore store_;
  std::unique_ptr<ZubServer> server_;
  std::atomic<std::uint16_t> port_{0};  // set once the socket is bound

  mutable std::mutex mu_;
  std::deque<ZubFault> faults_;  // guarded by mu_
  RecordRing<ZubRecordedRequest> records_;
};

}  // namespace kavrel::emulator::internal
