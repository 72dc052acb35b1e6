// Fault matrix of the two cloud API actions over real HTTP against the
// emulator. Every fault runs four ways:
//   - a client built as the commands build it (no retries of any kind), on a
//     connection that an earlier good call left open, its deadline given by
//     the call's context;
//   - a client with retry budgets (2 rate-limit retries, 2 network retries)
//     and debug dumps on, likewise on a reused connection, its deadline the
//     client's request time limit;
//   - the command's operation (fresh client, fresh connection), which prints
//     the error's text and fails;
//   - for the status query, polling: a good poll, a 2-second pause, then the
//     fault on the poll's kept connection.
// Each run must end within a bound, with the expected error, after exactly
// the expected number of requests as counted by the emulator, and must not
// show a secret anywhere.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <tuple>

#include "cmd/data_flow_create.h"
#include "cmd/data_flow_query_status.h"
#include "common/errors/errors.h"
#include "common/logger.h"
#include "emulator/emulator.h"
#include "kavra/v20220519/client.h"
#include "support/recording_sleeper.h"
#include "support/zlib_compress.h"
#include "util/client.h"
#include "util/data.h"

namespace kavrel::cmd {
namespace {

using namespace std::chrono_literals;
using common::errors::NorvaleCloudSDKError;
using emulator::Fault;
using emulator::Reply;
using testing_support::RecordingSleeper;
namespace kv = kavra::v20220519;

// The deadline of the runs whose server stalls: what they cost. Every other
// run gets a deadline a slow machine (or a sanitizer build) cannot miss.
constexpr auto kDeadline = 300ms;
constexpr auto kGenerous = 10s;
// Every run returns well within this, whatever the fault.
constexpr auto kBound = 5s;
// Stalls last far beyond every deadline; the emulator ends them when the
// client hangs up.
constexpr auto kStall = 30s;

const emulator::Key kKey{"AKIDfaultmatrix00000000000000000001", "faultMatrixSecretKey0000000000001",
                         "faultMatrixSessionToken000000000001"};

class CapturingLogger final : public common::Logger {
 public:
  void Printf(std::string_view line, platform::SourceLocation) override {
    std::lock_guard lock(mu_);
    text_.append(line).append("\n");
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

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
  std::vector<std::pair<Reply, std::size_t>> script;  // queued in this order
  std::chrono::seconds clock_skew{0};  // added to the emulator's clock
  Outcome program;                     // the commands' settings
  Outcome budget;                      // with retry budgets of 2
  bool stalls = false;                 // the server stalls: runs get kDeadline
};

// The fault table; `ok` is a correct success reply of the action under test.
std::vector<FaultCase> Matrix(const Reply& ok) {
  const Reply limit = Reply::ServiceError("RequestLimitExceeded", "slow down");
  const Reply internal = Reply::ServiceError("InternalError", "boom").WithStatus(500);
  const std::string ok_body = ok.body;
  const std::string gzip = testing_support::ZlibCompress(ok_body, 16 + MAX_WBITS);
  const Outcome limited{"RequestLimitExceeded", "slow down"};
  const Outcome network{"ClientError.NetworkError", "Fail to get response because "};
  const Outcome unreadable{"ClientError.ParseJsonError", "Fail to read http body, because: "};
  const Outcome not_json{"ClientError.ParseJsonError", "Fail to parse json content: "};
  const std::vector<std::chrono::nanoseconds> one_two = {1s, 2s};
  std::vector<FaultCase> cases = {
      // 5xx replies are never retried: one attempt, whatever the run's length.
      {"500 once", {{internal, 1}}, 0s, {"InternalError", "boom"}, {"InternalError", "boom"}},
      {"500 run longer than any budget", {{internal, 4}}, 0s, {"InternalError", "boom"},
       {"InternalError", "boom"}},
      {"502 html pages", {{Reply::BadGatewayHtml(), 3}}, 0s, not_json, not_json},
      {"503 with an empty object",
       {{Reply::Json(503, "{}"), 3}},
       0s,
       {"ClientError.HttpStatusCodeError",
        "Request fail with http status code: 503 Service Unavailable, with body: {}"},
       {"ClientError.HttpStatusCodeError",
        "Request fail with http status code: 503 Service Unavailable, with body: {}"}},
      // Rate limits: retried only within a configured budget, 1 s then 2 s apart.
      {"rate limit run shorter than the budget",
       {{limit, 2}},
       0s,
       limited,
       {"", "", 3, one_two}},
      {"rate limit run as long as the budget", {{limit, 3}}, 0s, limited,
       {"RequestLimitExceeded", "slow down", 3, one_two}},
      {"rate limit run longer than the budget, status 429",
       {{Reply(limit).WithStatus(429), 5}},
       0s,
       limited,
       {"RequestLimitExceeded", "slow down", 3, one_two}},
      {"rate limit then another error",
       {{limit, 1}, {internal, 1}},
       0s,
       limited,
       {"InternalError", "boom", 2, {1s}}},
      // Transport faults: one attempt (neither request carries a client token).
      {"connection closed before the reply", {{Fault::Drop(), 3}}, 0s, network,
       network},
      {"connection reset before the reply", {{Fault::Drop().WithReset(), 3}}, 0s, network,
       network},
      {"connection closed mid-reply", {{Reply(ok).WithFault(Fault::CutOff(12)), 3}}, 0s, unreadable, unreadable},
      {"connection reset mid-reply",
       {{Reply(ok).WithFault(Fault::Stall(12, 100ms).WithReset()), 3}},
       0s,
       unreadable,
       unreadable},
      {"stall before the reply", {{Reply::Empty().WithDelay(kStall), 3}}, 0s, network, network},
      {"stall mid-reply", {{Reply(ok).WithFault(Fault::Stall(12, kStall)), 3}}, 0s, unreadable, unreadable},
      {"announced length longer than the body",
       {{Reply::Raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                    "100\r\n\r\n" +
                    ok_body.substr(0, 20)),
         3}},
       0s,
       unreadable,
       unreadable},
      {"not http at all", {{Reply::Raw("SSH-2.0-OpenSSH_9.2\r\n"), 3}}, 0s, network, network},
      // Bodies that do not decode as announced.
      {"unknown content encoding", {{Reply(ok).WithEncoding("br"), 3}}, 0s,
       {"plain", "Content-Encoding not support: br"},
       {"plain", "Content-Encoding not support: br"}},
      {"gzip stream cut short",
       {{Reply::Json(200, gzip.substr(0, gzip.size() / 2)).WithHeader("Content-Encoding", "gzip"),
         3}},
       0s,
       unreadable,
       unreadable},
      // Bodies that are not the JSON they claim to be.
      {"truncated json", {{Reply::Json(200, ok_body.substr(0, ok_body.size() / 2)), 3}}, 0s,
       {not_json.code, not_json.message + ok_body.substr(0, ok_body.size() / 2) + ", because: "},
       {not_json.code, not_json.message + ok_body.substr(0, ok_body.size() / 2) + ", because: "}},
      {"malformed json",
       {{Reply::Json(200, R"({"Response":{'TaskId':"t-1"}})"), 3}},
       0s,
       {not_json.code, not_json.message + R"({"Response":{'TaskId':"t-1"}}, because: )"},
       {not_json.code, not_json.message + R"({"Response":{'TaskId':"t-1"}}, because: )"}},
      {"result member of the wrong type",
       {{Reply::Success({{"TaskId", 17}, {"Status", "2"}}), 3}},
       0s,
       not_json,
       not_json},
      // Error envelopes.
      {"signature expired (scripted)",
       {{Reply::ServiceError("AuthFailure.SignatureExpire", "Signature expired."), 3}},
       0s,
       {"AuthFailure.SignatureExpire", "Signature expired."},
       {"AuthFailure.SignatureExpire", "Signature expired."}},
      {"signature refused for clock skew", {}, 10min, {"AuthFailure.SignatureExpire", ""},
       {"AuthFailure.SignatureExpire", ""}},
      {"legacy error form",
       {{Reply::LegacyError(4100, "old form", "AuthFailure"), 3}},
       0s,
       {"AuthFailure", "old form"},
       {"AuthFailure", "old form"}},
  };
  for (auto& c : cases) c.stalls = c.name.starts_with("stall");
  return cases;
}

class ApiFaultMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options options;
    options.keys = {kKey};
    emu_ = std::make_unique<emulator::Emulator>(std::move(options));
    ASSERT_TRUE(emu_->Start().ok());
    util::GlobalConfig().Base = {kKey.secret_id, kKey.secret_key, kKey.token, "http",
                                 emu_->endpoint()};
    emu_->SetTaskStates("t-1", {1});
  }
  void TearDown() override { util::GlobalConfig() = util::Config{}; }

  struct Run {
    platform::Status status;
    std::string output;  // what the operation printed
    int exit = -1;       // the operation's exit status
    std::size_t attempts = 0;
    std::chrono::steady_clock::duration took{};
    std::vector<std::chrono::nanoseconds> waits;
  };

  void Queue(const FaultCase& c) {
    for (const auto& [reply, times] : c.script) emu_->Script(reply, times);
  }

  // Ends every run: scripts left over are dropped and the clock put right.
  void Reset() {
    emu_->ClearScripts();
    emu_->SetClockOffset(0s);
  }

  std::unique_ptr<kv::Client> BudgetClient(std::shared_ptr<RecordingSleeper> sleeper) {
    auto profile = common::profile::NewClientProfile();
    profile->http_profile->endpoint = emu_->endpoint();
    profile->http_profile->scheme = "http";
    profile->rate_limit_exceeded_max_retries = 2;
    profile->network_failure_max_retries = 2;
    profile->debug = true;
    auto client = kv::NewClient(common::NewTokenCredential(kKey.secret_id, kKey.secret_key,
                                                           kKey.token),
                                "ap-test", profile);
    EXPECT_TRUE(client.ok());
    (*client)->WithSleeper(std::move(sleeper)).WithLogger(debug_log_);
    return std::move(client).value();
  }

  // One client-level run: a good call first (its connection stays open for
  // the faulted one), then the case's fault. `call` makes one call.
  template <class Call>
  Run ClientRun(kv::Client& client, const FaultCase& c, RecordingSleeper& sleeper, Call call) {
    emu_->Script(Reply::Process());
    const auto warm = call(client, kGenerous);
    EXPECT_TRUE(warm.ok()) << c.name << ": warm-up " << warm.error().Message();
    sleeper.waits.clear();
    Queue(c);
    emu_->SetClockOffset(c.clock_skew);
    const std::size_t before = emu_->RequestCount();
    Run r;
    const auto start = std::chrono::steady_clock::now();
    r.status = call(client, c.stalls ? std::chrono::milliseconds(kDeadline) : kGenerous);
    r.took = std::chrono::steady_clock::now() - start;
    r.attempts = emu_->RequestCount() - before;
    r.waits = sleeper.waits;
    Reset();
    return r;
  }

  void Expect(const Run& r, const Outcome& o, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_LT(r.took, kBound);
    EXPECT_EQ(r.attempts, o.attempts);
    EXPECT_EQ(r.waits, o.waits);
    if (o.code.empty()) {
      EXPECT_TRUE(r.status.ok()) << r.status.error().Message();
      return;
    }
    ASSERT_FALSE(r.status.ok());
    const std::string text = r.status.error().Message();
    if (o.code == "plain") {
      EXPECT_FALSE(r.status.error().Is<NorvaleCloudSDKError>()) << text;
      EXPECT_TRUE(text.starts_with(o.message)) << text;
    } else {
      const auto* e = r.status.error().As<NorvaleCloudSDKError>();
      ASSERT_NE(e, nullptr) << text;
      EXPECT_EQ(e->GetCode(), o.code) << text;
      EXPECT_TRUE(e->GetMessage().starts_with(o.message)) << e->GetMessage();
      EXPECT_TRUE(text.starts_with("[NorvaleCloudSDKError] Code=" + o.code + ", Message=" + o.message))
          << text;
    }
    ExpectNoSecret(text, "error text");
  }

  // What an operation printed for a failed call: the error's text and a line
  // break, nothing else.
  void ExpectPrinted(const Run& r, const Outcome& o, std::size_t extra_attempts,
                     const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_LT(r.took, kBound);
    EXPECT_EQ(r.attempts, o.attempts + extra_attempts);
    EXPECT_EQ(r.exit, 1);
    const std::string head = o.code == "plain"
                                 ? o.message
                                 : "[NorvaleCloudSDKError] Code=" + o.code + ", Message=" + o.message;
    EXPECT_TRUE(r.output.starts_with(head)) << r.output;
    EXPECT_TRUE(r.output.ends_with("\n")) << r.output;
    ExpectNoSecret(r.output, "output");
  }

  // Neither the key material nor what was derived from it for any request
  // sent so far.
  void ExpectNoSecret(const std::string& text, const std::string& what) {
    std::vector<std::string> secrets = {kKey.secret_key, kKey.token};
    for (const auto& rec : emu_->Requests()) {
      if (auto auth = rec.HeaderValue("Authorization")) {
        secrets.push_back(*auth);
        if (auto sig = auth->find("Signature="); sig != std::string::npos) {
          secrets.push_back(auth->substr(sig + 10));
        }
      }
    }
    for (const auto& s : secrets) {
      EXPECT_EQ(text.find(s), std::string::npos) << what << " shows " << s << ":\n" << text;
    }
  }

  // Runs the whole matrix for one action.
  template <class Call, class OpRun>
  void RunMatrix(const Reply& ok, Call call, OpRun op_run) {
    for (const FaultCase& c : Matrix(ok)) {
      SCOPED_TRACE(c.name);
      {
        auto sleeper = std::make_shared<RecordingSleeper>();
        auto made = util::NewClient(util::GlobalConfig(), "ap-test");
        ASSERT_TRUE(made.ok());
        auto& client = **made;
        client.WithSleeper(sleeper);
        // The deadline comes with the call's context.
        auto deadline_call = [&](kv::Client& cl, std::chrono::milliseconds deadline) {
          auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(),
                                                              deadline);
          auto s = call(cl, ctx);
          cancel();
          return s;
        };
        Expect(ClientRun(client, c, *sleeper, deadline_call), c.program, "program settings");
      }
      {
        auto sleeper = std::make_shared<RecordingSleeper>();
        auto client = BudgetClient(sleeper);
        // The deadline is the client's request time limit.
        auto background_call = [&](kv::Client& cl, std::chrono::milliseconds deadline) {
          cl.WithRequestTimeout(deadline);
          return call(cl, platform::Context::Background());
        };
        Expect(ClientRun(*client, c, *sleeper, background_call), c.budget, "retry budgets");
      }
      {
        Queue(c);
        emu_->SetClockOffset(c.clock_skew);
        const std::size_t before = emu_->RequestCount();
        Run r;
        const auto start = std::chrono::steady_clock::now();
        std::tie(r.exit, r.output) = op_run(false, c.stalls ? kDeadline : kGenerous);
        r.took = std::chrono::steady_clock::now() - start;
        r.attempts = emu_->RequestCount() - before;
        Reset();
        ExpectPrinted(r, c.program, 0, "operation");
      }
    }
    ExpectNoSecret(debug_log_->text(), "debug log");
    // The dumps did run, and show the headers masked.
    EXPECT_NE(debug_log_->text().find("[DEBUG] http request: "), std::string::npos);
    EXPECT_NE(debug_log_->text().find("Authorization: ***"), std::string::npos);
  }

  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<CapturingLogger> debug_log_ = std::make_shared<CapturingLogger>();
};

TEST_F(ApiFaultMatrixTest, CreateDataRepositoryTask) {
  auto call = [](kv::Client& client, const platform::Context& ctx) {
    auto req = kv::NewCreateDataRepositoryTaskRequest();
    req->task_type = "FS_TO_ZUB";
    req->bucket = "b";
    req->file_system_id = "fs-1";
    req->task_name = "n";
    return client.CreateDataRepositoryTaskWithContext(ctx, req.get()).status;
  };
  auto op_run = [](bool, std::chrono::milliseconds deadline) {
    util::CreateDataFlowTaskArgs args;
    args.TaskType = "FS_TO_ZUB";
    args.Bucket = "b";
    args.FileSystemId = "fs-1";
    args.TaskName = "n";
    args.Region = "ap-test";
    CreateDataFlowTaskOp op(args);
    std::ostringstream out;
    op.SetOutput(out);
    op.SetRequestTimeout(deadline);
    const int exit = op.Run();
    return std::make_pair(exit, out.str());
  };
  RunMatrix(Reply::Success({{"TaskId", "task-1"}}), call, op_run);
}

TEST_F(ApiFaultMatrixTest, DescribeDataRepositoryTaskStatus) {
  auto call = [](kv::Client& client, const platform::Context& ctx) {
    auto req = kv::NewDescribeDataRepositoryTaskStatusRequest();
    req->task_id = "t-1";
    req->file_system_id = "fs-1";
    return client.DescribeDataRepositoryTaskStatusWithContext(ctx, req.get()).status;
  };
  auto sleeper = std::make_shared<RecordingSleeper>();
  auto op_run = [&](bool poll, std::chrono::milliseconds deadline) {
    util::QueryDataFlowTaskStatusArgs args{"t-1", "fs-1", "ap-test"};
    QueryDataRepositoryTaskStatusOp op(args);
    std::ostringstream out;
    op.SetOutput(out);
    op.SetSleeper(sleeper);
    op.SetRequestTimeout(deadline);
    const int exit = poll ? op.CronTask() : op.doQueryTaskStatus();
    return std::make_pair(exit, out.str());
  };
  const Reply ok = Reply::Success(
      {{"TaskId", "t-1"}, {"Status", 1}, {"FinishedFileNumber", 3}, {"FinishedCapacity", 4}});
  RunMatrix(ok, call, op_run);

  // Polling: a good poll (state 1, nothing printed), the 2-second pause, then
  // the fault on the connection the first poll left open.
  for (const FaultCase& c : Matrix(ok)) {
    SCOPED_TRACE(c.name);
    sleeper->waits.clear();
    emu_->Script(Reply::Process());
    Queue(c);
    const std::size_t before = emu_->RequestCount();
    Run r;
    const auto start = std::chrono::steady_clock::now();
    // The skew starts with the second poll: the pause is not waited, so set
    // it up front and let the first poll through unchecked instead.
    if (c.clock_skew.count() != 0) {
      emu_->ClearScripts();
      emu_->Script(Reply::Success({{"TaskId", "t-1"}, {"Status", 1}}));
      emu_->SetClockOffset(c.clock_skew);
    }
    std::tie(r.exit, r.output) = op_run(true, c.stalls ? kDeadline : kGenerous);
    r.took = std::chrono::steady_clock::now() - start;
    r.attempts = emu_->RequestCount() - before;
    Reset();
    ExpectPrinted(r, c.program, 1, "polling");
    EXPECT_EQ(sleeper->waits, std::vector<std::chrono::nanoseconds>{2s});
  }
}

}  // namespace
}  // namespace kavrel::cmd
