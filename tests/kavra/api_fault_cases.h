// The fault table of the two cloud API actions over real HTTP against the
// emulator. The client runs (tests/kavra/api_fault_matrix_test.cpp) and the
// command runs (tests/cmd/api_fault_matrix_test.cpp) go through the same
// rows, each judged by the outcome for its settings.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulator/emulator.h"
#include "support/zlib_compress.h"

namespace kavrel::api_faults {

using namespace std::chrono_literals;
using emulator::Fault;

// The deadline of the runs whose server stalls: what they cost. Every other
// run gets a deadline a slow machine (or a sanitizer build) cannot miss.
constexpr auto kDeadline = 300ms;
constexpr auto kGenerous = 10s;
// Every run returns well within this, whatever the fault.
constexpr auto kBound = 5s;
// Stalls last far beyond every deadline; the emulator ends them when the
// client hangs up.
constexpr auto kStall = 30s;

inline const emulator::Key kKey{"AKIDfaultmatrix00000000000000000001",
                                "faultMatrixSecretKey0000000000001",
                                "faultMatrixSessionToken000000000001"};

// An emulator that knows only kKey; start it before use.
inline std::unique_ptr<emulator::Emulator> NewEmulator() {
  emulator::Options options;
  options.keys = {kKey};
  return std::make_unique<emulator::Emulator>(std::move(options));
}

// How a run ends. code: the NorvaleCloudSDKError code, "" for success,
// "plain" for an error of another type.
struct Outcome {
  std::string code;
  std::string message;  // prefix of the error's message
  std::size_t attempts = 1;
  std::vector<std::chrono::nanoseconds> waits = {};
};

struct FaultCase {
  std::string name;
  std::vector<std::pair<emulator::Reply, std::size_t>> script = {};  // queued in this order
  std::chrono::seconds clock_skew{0};  // added to the emulator's clock
  Outcome program;                     // the commands' settings: no retries
  Outcome budget;                      // with retry budgets of 2
  bool stalls = false;                 // the server stalls: runs get kDeadline
};

// The successful replies of the two actions.
inline emulator::Reply CreateTaskSuccess() {
  return emulator::Reply::Success({{"TaskId", "task-1"}});
}
inline emulator::Reply TaskStatusSuccess() {
  return emulator::Reply::Success(
      {{"TaskId", "t-1"}, {"Status", 1}, {"FinishedFileNumber", 3}, {"FinishedCapacity", 4}});
}

// The fault table; `ok` is a correct success reply of the action under test.
inline std::vector<FaultCase> Matrix(const emulator::Reply& ok) {
  using emulator::Reply;
  const Reply limit = Reply::ServiceError("RequestLimitExceeded", "slow down");
  const Reply internal = Reply::ServiceError("InternalError", "boom").WithStatus(500);
  const std::string ok_body = ok.body;
  const std::string gzip = testing_support::ZlibCompress(ok_body, 16 + MAX_WBITS);
  const std::string half_body = ok_body.substr(0, ok_body.size() / 2);
  const std::string malformed = R"({"Response":{'TaskId':"t-1"}})";
  const Outcome failed{.code = "InternalError", .message = "boom"};
  const Outcome limited{.code = "RequestLimitExceeded", .message = "slow down"};
  const Outcome network{.code = "ClientError.NetworkError",
                        .message = "Fail to get response because "};
  const Outcome unreadable{.code = "ClientError.ParseJsonError",
                           .message = "Fail to read http body, because: "};
  const Outcome not_json{.code = "ClientError.ParseJsonError",
                         .message = "Fail to parse json content: "};
  const Outcome empty_503{
      .code = "ClientError.HttpStatusCodeError",
      .message = "Request fail with http status code: 503 Service Unavailable, with body: {}"};
  const Outcome no_encoding{.code = "plain", .message = "Content-Encoding not support: br"};
  const Outcome half_json{.code = not_json.code,
                          .message = not_json.message + half_body + ", because: "};
  const Outcome malformed_json{.code = not_json.code,
                               .message = not_json.message + malformed + ", because: "};
  const Outcome expired{.code = "AuthFailure.SignatureExpire", .message = "Signature expired."};
  const Outcome skewed{.code = "AuthFailure.SignatureExpire", .message = ""};
  const Outcome legacy{.code = "AuthFailure", .message = "old form"};
  const std::vector<std::chrono::nanoseconds> one_two = {1s, 2s};
  return {
      // 5xx replies are never retried: one attempt, whatever the run's length.
      {.name = "500 once", .script = {{internal, 1}}, .program = failed, .budget = failed},
      {.name = "500 run longer than any budget",
       .script = {{internal, 4}},
       .program = failed,
       .budget = failed},
      {.name = "502 html pages",
       .script = {{Reply::BadGatewayHtml(), 3}},
       .program = not_json,
       .budget = not_json},
      {.name = "503 with an empty object",
       .script = {{Reply::Json(503, "{}"), 3}},
       .program = empty_503,
       .budget = empty_503},
      // Rate limits: retried only within a configured budget, 1 s then 2 s apart.
      {.name = "rate limit run shorter than the budget",
       .script = {{limit, 2}},
       .program = limited,
       .budget = {.code = "", .message = "", .attempts = 3, .waits = one_two}},
      {.name = "rate limit run as long as the budget",
       .script = {{limit, 3}},
       .program = limited,
       .budget =
           {.code = limited.code, .message = limited.message, .attempts = 3, .waits = one_two}},
      {.name = "rate limit run longer than the budget, status 429",
       .script = {{Reply(limit).WithStatus(429), 5}},
       .program = limited,
       .budget =
           {.code = limited.code, .message = limited.message, .attempts = 3, .waits = one_two}},
      {.name = "rate limit then another error",
       .script = {{limit, 1}, {internal, 1}},
       .program = limited,
       .budget = {.code = failed.code, .message = failed.message, .attempts = 2, .waits = {1s}}},
      // Transport faults: one attempt (neither request carries a client token).
      {.name = "connection closed before the reply",
       .script = {{Fault::Drop(), 3}},
       .program = network,
       .budget = network},
      {.name = "connection reset before the reply",
       .script = {{Fault::Drop().WithReset(), 3}},
       .program = network,
       .budget = network},
      {.name = "connection closed mid-reply",
       .script = {{Reply(ok).WithFault(Fault::CutOff(12)), 3}},
       .program = unreadable,
       .budget = unreadable},
      {.name = "connection reset mid-reply",
       .script = {{Reply(ok).WithFault(Fault::Stall(12, 100ms).WithReset()), 3}},
       .program = unreadable,
       .budget = unreadable},
      {.name = "stall before the reply",
       .script = {{Reply::Empty().WithDelay(kStall), 3}},
       .program = network,
       .budget = network,
       .stalls = true},
      {.name = "stall mid-reply",
       .script = {{Reply(ok).WithFault(Fault::Stall(12, kStall)), 3}},
       .program = unreadable,
       .budget = unreadable,
       .stalls = true},
      {.name = "announced length longer than the body",
       .script = {{Reply::Raw(
                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                       "100\r\n\r\n" +
                       ok_body.substr(0, 20)),
                   3}},
       .program = unreadable,
       .budget = unreadable},
      {.name = "not http at all",
       .script = {{Reply::Raw("SSH-2.0-OpenSSH_9.2\r\n"), 3}},
       .program = network,
       .budget = network},
      // Bodies that do not decode as announced.
      {.name = "unknown content encoding",
       .script = {{Reply(ok).WithEncoding("br"), 3}},
       .program = no_encoding,
       .budget = no_encoding},
      {.name = "gzip stream cut short",
       .script = {{Reply::Json(200, gzip.substr(0, gzip.size() / 2))
                       .WithHeader("Content-Encoding", "gzip"),
                   3}},
       .program = unreadable,
       .budget = unreadable},
      // Bodies that are not the JSON they claim to be.
      {.name = "truncated json",
       .script = {{Reply::Json(200, half_body), 3}},
       .program = half_json,
       .budget = half_json},
      {.name = "malformed json",
       .script = {{Reply::Json(200, malformed), 3}},
       .program = malformed_json,
       .budget = malformed_json},
      {.name = "result member of the wrong type",
       .script = {{Reply::Success({{"TaskId", 17}, {"Status", "2"}}), 3}},
       .program = not_json,
       .budget = not_json},
      // Error envelopes.
      {.name = "signature expired (scripted)",
       .script = {{Reply::ServiceError("AuthFailure.SignatureExpire", "Signature expired."), 3}},
       .program = expired,
       .budget = expired},
      {.name = "signature refused for clock skew",
       .clock_skew = 10min,
       .program = skewed,
       .budget = skewed},
      {.name = "legacy error form",
       .script = {{Reply::LegacyError(4100, "old form", "AuthFailure"), 3}},
       .program = legacy,
       .budget = legacy},
  };
}

// The key material and what was derived from it for every request the
// emulator saw so far: none of it may show in an error text, an output or a
// log.
inline std::vector<std::string> SecretsSeen(const emulator::Emulator& emu) {
  std::vector<std::string> secrets = {kKey.secret_key, kKey.token};
  for (const auto& rec : emu.Requests()) {
    if (auto auth = rec.HeaderValue("Authorization")) {
      secrets.push_back(*auth);
      if (auto sig = auth->find("Signature="); sig != std::string::npos) {
        secrets.push_back(auth->substr(sig + 10));
      }
    }
  }
  return secrets;
}

}  // namespace kavrel::api_faults
