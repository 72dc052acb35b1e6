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

struct ZubCall;
struct ZubOperation;
struct ZubTarget;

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
  // Storage requests being handled now (control requests not counted), and
  // the most at once since the start or the last ResetPeakInFlight.
  std::size_t InFlight() const;
  std::size_t PeakInFlight() const;
  // The peak starts again from the requests in flight now.
  void ResetPeakInFlight();

 private:
  // Parse → record → fault injection → authentication → route → handler →
  // reply; the handlers live in zub_bucket_ops.cpp, zub_object_ops.cpp and
  // zub_multipart_ops.cpp, the route table in zub_ops.cpp.
  void Handle(ZubExchange& ex);
  // Takes one use of the first queued fault that matches the request.
  std::optional<ZubFault> TakeFault(const std::string& method, const ZubTarget& target);
  // Applies the delay of a fault and answers when the fault replaces the
  // normal handling; false when the request goes on (cut reply, CRC faults).
  bool AnswerWithFault(ZubCall& call, const ZubFault& fault);
  // An anonymous read of a public object, or the signature check.
  std::optional<ZubError> Authenticate(ZubOperation& op);
  // Authentication, the route table and the handler, then the reply.
  void Serve(ZubCall& call, const std::optional<ZubFault>& fault);
  // Pushes the record of the request; called before its reply goes out.
  void Record(ZubCall& call, int status, std::string error_code);
  void SendError(ZubCall& call, const ZubError& e);
  // Counts the request in flight until the returned guard goes.
  [[nodiscard]] std::shared_ptr<void> EnterFlight();
  // The control endpoints; returns the status sent.
  int HandleAdmin(ZubExchange& ex, const std::string& path, const std::string& request_id);

  Options options_;
  std::function<std::vector<Key>()> keys_;
  std::function<std::chrono::system_clock::time_point()> now_;
  ZubStore store_;
  std::unique_ptr<ZubServer> server_;
  std::atomic<std::uint16_t> port_{0};  // set once the socket is bound

  mutable std::mutex mu_;
  std::deque<ZubFault> faults_;     // guarded by mu_
  std::size_t in_flight_ = 0;       // guarded by mu_
  std::size_t peak_in_flight_ = 0;  // guarded by mu_
  RecordRing<ZubRecordedRequest> records_;
};

}  // namespace kavrel::emulator::internal
