// Fault matrix of the client's two actions over real HTTP against the
// emulator. Every fault of the table (api_fault_cases.h) runs two ways, each
// on a connection that an earlier good call left open:
//   - a client with the default profile, as the commands build it (no
//     retries of any kind), its deadline given by the call's context;
//   - a client with retry budgets (2 rate-limit retries, 2 network retries)
//     and debug dumps on, its deadline the client's request time limit.
// Each run must end within a bound, with the expected error, after exactly
// the expected number of requests as counted by the emulator and the expected
// pauses, and must not show a secret anywhere. The same table run through the
// commands is in tests/cmd/api_fault_matrix_test.cpp.
#include <gtest/gtest.h>

#include <mutex>

#include "common/errors/errors.h"
#include "common/logger.h"
#include "emulator/emulator.h"
#include "kavra/api_fault_cases.h"
#include "kavra/v20220519/client.h"
#include "support/recording_sleeper.h"

namespace kavrel::kavra::v20220519 {
namespace {

using namespace std::chrono_literals;
using api_faults::FaultCase;
using api_faults::kKey;
using api_faults::Outcome;
using common::errors::NorvaleCloudSDKError;
using emulator::Reply;
using testing_support::RecordingSleeper;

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

class ClientFaultMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = api_faults::NewEmulator();
    ASSERT_TRUE(emu_->Start().ok());
    emu_->SetTaskStates("t-1", {1});
  }

  struct Run {
    platform::Status status;
    std::size_t attempts = 0;
    std::chrono::steady_clock::duration took{};
    std::vector<std::chrono::nanoseconds> waits;
  };

  // `budgets`: 2 rate-limit and 2 network retries, debug dumps on; else the
  // default profile the commands use.
  std::unique_ptr<Client> MakeClient(std::shared_ptr<RecordingSleeper> sleeper, bool budgets) {
    auto profile = common::profile::NewClientProfile();
    profile->http_profile->endpoint = emu_->endpoint();
    profile->http_profile->scheme = "http";
    if (budgets) {
      profile->rate_limit_exceeded_max_retries = 2;
      profile->network_failure_max_retries = 2;
      profile->debug = true;
    }
    auto client = NewClient(common::NewTokenCredential(kKey.secret_id, kKey.secret_key, kKey.token),
                            "ap-test", profile);
    EXPECT_TRUE(client.ok());
    (*client)->WithSleeper(std::move(sleeper));
    if (budgets) (*client)->WithLogger(debug_log_);
    return std::move(client).value();
  }

  // One run: a good call first (its connection stays open for the faulted
  // one), then the case's fault. `call` makes one call.
  template <class Call>
  Run ClientRun(Client& client, const FaultCase& c, RecordingSleeper& sleeper, Call call) {
    emu_->Script(Reply::Process());
    const auto warm = call(client, api_faults::kGenerous);
    EXPECT_TRUE(warm.ok()) << c.name << ": warm-up " << warm.error().Message();
    sleeper.waits.clear();
    for (const auto& [reply, times] : c.script) emu_->Script(reply, times);
    emu_->SetClockOffset(c.clock_skew);
    const std::size_t before = emu_->RequestCount();
    Run r;
    const auto start = std::chrono::steady_clock::now();
    r.status = call(client, c.stalls ? std::chrono::milliseconds(api_faults::kDeadline)
                                     : api_faults::kGenerous);
    r.took = std::chrono::steady_clock::now() - start;
    r.attempts = emu_->RequestCount() - before;
    r.waits = sleeper.waits;
    // Scripts left over are dropped and the clock put right.
    emu_->ClearScripts();
    emu_->SetClockOffset(0s);
    return r;
  }

  void Expect(const Run& r, const Outcome& o, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_LT(r.took, api_faults::kBound);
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
      EXPECT_TRUE(
          text.starts_with("[NorvaleCloudSDKError] Code=" + o.code + ", Message=" + o.message))
          << text;
    }
    ExpectNoSecret(text, "error text");
  }

  void ExpectNoSecret(const std::string& text, const std::string& what) {
    for (const auto& s : api_faults::SecretsSeen(*emu_)) {
      EXPECT_EQ(text.find(s), std::string::npos) << what << " shows " << s << ":\n" << text;
    }
  }

  // Runs the whole matrix for one action; `call(client, context)` makes one
  // call of it.
  template <class Call>
  void RunMatrix(const Reply& ok, Call call) {
    for (const FaultCase& c : api_faults::Matrix(ok)) {
      SCOPED_TRACE(c.name);
      {
        auto sleeper = std::make_shared<RecordingSleeper>();
        auto client = MakeClient(sleeper, /*budgets=*/false);
        // The deadline comes with the call's context.
        auto deadline_call = [&](Client& cl, std::chrono::milliseconds deadline) {
          auto [ctx, cancel] =
              platform::Context::WithTimeout(platform::Context::Background(), deadline);
          auto s = call(cl, ctx);
          cancel();
          return s;
        };
        Expect(ClientRun(*client, c, *sleeper, deadline_call), c.program, "program settings");
      }
      {
        auto sleeper = std::make_shared<RecordingSleeper>();
        auto client = MakeClient(sleeper, /*budgets=*/true);
        // The deadline is the client's request time limit.
        auto background_call = [&](Client& cl, std::chrono::milliseconds deadline) {
          cl.WithRequestTimeout(deadline);
          return call(cl, platform::Context::Background());
        };
        Expect(ClientRun(*client, c, *sleeper, background_call), c.budget, "retry budgets");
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

TEST_F(ClientFaultMatrixTest, CreateDataRepositoryTask) {
  RunMatrix(api_faults::CreateTaskSuccess(), [](Client& client, const platform::Context& ctx) {
    auto req = NewCreateDataRepositoryTaskRequest();
    req->task_type = "FS_TO_ZUB";
    req->bucket = "b";
    req->file_system_id = "fs-1";
    req->task_name = "n";
    return client.CreateDataRepositoryTaskWithContext(ctx, req.get()).status;
  });
}

TEST_F(ClientFaultMatrixTest, DescribeDataRepositoryTaskStatus) {
  RunMatrix(api_faults::TaskStatusSuccess(), [](Client& client, const platform::Context& ctx) {
    auto req = NewDescribeDataRepositoryTaskStatusRequest();
    req->task_id = "t-1";
    req->file_system_id = "fs-1";
    return client.DescribeDataRepositoryTaskStatusWithContext(ctx, req.get()).status;
  });
}

}  // namespace
}  // namespace kavrel::kavra::v20220519
