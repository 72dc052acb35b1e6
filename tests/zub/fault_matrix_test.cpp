// The fault matrix of the object storage steps over real HTTP against the
// emulator: for each step one table of faults, run through the operation the
// program calls (the ops operations with their own tries, or the client call
// where a deadline is the caller's). Every case checks that the call returns
// within its bound, reports the expected outcome, made exactly the attempts
// the retry rules allow (as the emulator saw them), reports success only when
// the stored bytes equal the source, and that no secret reaches the error
// text or the log.
//
// Plain retry counting of the client alone lives in integration_test.cpp
// (IsExist 503 x3, Drop x6, deadline), the listing's 500 x3 / 503 x9 / own
// deadline per try in ops/listing_test.cpp, the object probe's 403 x3 in
// ops/existence_test.cpp, and the whole-object and part CRC mismatches of
// Upload in upload_emulator_test.cpp; the tables below do not repeat those
// rows.
//
// Each case gets a client over a transport of its own, so a faulted request
// never rides on a connection an earlier case left open (libcurl quietly
// sends once more when a kept-alive connection turns out dead, which would
// blur the attempt counts).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "log/config.h"
#include "log/log.h"
#include "log/test_util.h"
#include "ops/existence.h"
#include "ops/listing.h"
#include "ops/staging.h"
#include "ops/tree_scan.h"
#include "platform/clock.h"
#include "support/patterned.h"
#include "support/recording_sleeper.h"
#include "support/temp_dir.h"
#include "zub/auth.h"
#include "zub/upload.h"
#include "zub/url.h"

namespace kavrel::ops {
namespace {

using namespace std::chrono_literals;
using emulator::Fault;
using emulator::ZubFault;
using emulator::ZubRecordedRequest;
using std::chrono::milliseconds;

constexpr const char* kBucket = "fm-1250000000";
constexpr const char* kPnsBucket = "fmpns-1250000000";
constexpr const char* kId = "AKIDfaultmatrix0001";
constexpr const char* kSecretKey = "fmSecretKeyZ9x8c7v6b5n4m3";
constexpr const char* kToken = "fmSessionTokenQ1w2e3r4t5y6u7i8";

// A bound for calls without a deadline of their own: far beyond what any
// case needs, short enough to call a stuck call a hang.
constexpr auto kNoDeadlineBound = 20s;

// Wall-clock time two hours ahead: signatures the service reads as not yet valid.
class SkewedClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now() + 2h;
  }
};

class CollectingOutput final : public ListingOutput {
 public:
  platform::Status Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    all_.append(text);
    return platform::Status::Ok();
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  mutable std::mutex mu_;
  std::string all_;
};

// Ends the process when a call outlives its bound by far: a hang fails the
// run at once instead of holding it until the harness gives up.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::steady_clock::duration limit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            std::cerr << "fault matrix: hung: " << what << std::endl;
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

enum class Want { kOk, kAbsent, kError };

const char* WantName(Want w) {
  switch (w) {
    case Want::kOk:
      return "success";
    case Want::kAbsent:
      return "absent";
    case Want::kError:
      return "error";
  }
  return "?";
}

// What every step's call reports back to the checks.
struct Outcome {
  Want got = Want::kOk;
  std::string error;  // the error's text, empty on success
  std::optional<std::string> verbose;
  // "ErrorResponse <status>", "RetryError <attempts>" or "plain".
  std::string kind;
};

std::string KindOf(const platform::Error& e) {
  if (const auto* reply = e.As<zub::ErrorResponse>()) {
    return "ErrorResponse " + std::to_string(reply->StatusCode());
  }
  if (const auto* retry = e.As<zub::RetryError>()) {
    return "RetryError " + std::to_string(retry->errs.size());
  }
  return "plain";
}

class ZubFaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options options;
    options.keys = {{kId, kSecretKey, kToken}};
    emu_ = std::make_unique<emulator::Emulator>(options);
    ASSERT_TRUE(emu_->Start().ok());
    ASSERT_TRUE(emu_->CreateBucket(kBucket).ok());
    ASSERT_TRUE(emu_->CreateBucket(kPnsBucket, /*pns=*/true).ok());
    saved_logger_ = log::GlobalLogger();
    saved_props_ = log::GlobalProperties();
  }
  void TearDown() override {
    log::ReplaceGlobals(saved_logger_, saved_props_);
    emu_->Stop();
  }

  // A client as NewZUBClient builds it (signing transport with the key and
  // token), over a transport of its own; `skewed` signs with a clock two
  // hours ahead.
  std::unique_ptr<zub::Client> Client(const std::string& bucket, bool skewed) {
    auto signer = std::make_shared<zub::AuthorizationTransport>(kId, kSecretKey, kToken);
    signer->transport = platform::NewCurlTransport();
    if (skewed) signer->clock = std::make_shared<SkewedClock>();
    return zub::NewClient(zub::ParseURL("http://" + emu_->ZubHost(bucket)).value(), signer);
  }

  // Fresh state for one case: no faults or records left from the last one,
  // a new log sink, pauses, failed pages and listing output.
  void Arm(const std::vector<ZubFault>& faults) {
    Settle(0);
    emu_->ClearZubFaults();
    emu_->ClearZubRequests();
    sink_ = std::make_shared<log::testing::MemorySink>();
    log::Config cfg;
    auto built = log::InitLoggerWithWriteSyncer(cfg, sink_);
    ASSERT_TRUE(built.ok());
    log::ReplaceGlobals(built->logger, built->props);
    sleeper_ = std::make_shared<testing_support::RecordingSleeper>();
    out_ = std::make_shared<CollectingOutput>();
    failed_pages_.clear();
    env_ = Environment{};
    env_.out = out_;
    env_.sleeper = sleeper_;
    for (const auto& f : faults) emu_->ScriptZub(f);
  }

  // The emulator records a request before it replies (after any scripted
  // delay), so once the client is done every request it had answered,
  // surplus ones too, is on record; the wait (within a bound) covers one the
  // client gave up on during a delay, recorded when the emulator notices.
  std::vector<ZubRecordedRequest> Settle(std::size_t expected) {
    emu_->WaitForZubRequests(expected, 5s);
    return emu_->ZubRequests();
  }

  static std::size_t Count(const std::vector<ZubRecordedRequest>& records,
                           const std::string& method, const std::string& query = {}) {
    std::size_t n = 0;
    for (const auto& r : records) {
      if (r.method == method && (query.empty() || r.QueryValue(query))) ++n;
    }
    return n;
  }

  // Runs `call` under a watchdog and checks that it returned within `bound`.
  Outcome Run(const std::string& name, std::chrono::steady_clock::duration bound,
              const std::function<Outcome()>& call) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    {
      Watchdog watchdog(name, bound + 30s);
      outcome = call();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, bound) << "took "
                              << std::chrono::duration_cast<milliseconds>(elapsed).count() << " ms";
    return outcome;
  }

  void ExpectOutcome(const Outcome& got, Want want, const std::string& error) {
    EXPECT_EQ(WantName(got.got), std::string(WantName(want))) << got.error;
    if (want == Want::kError && !error.empty()) {
      EXPECT_NE(got.error.find(error), std::string::npos)
          << "want \"" << error << "\" in: " << got.error;
    }
  }

  // No secret in the error's text (and its verbose form) or in anything
  // logged: not the secret key, not the token, not any Authorization value
  // the emulator received nor the signature inside it.
  void ExpectNoSecrets(const Outcome& outcome, const std::vector<ZubRecordedRequest>& records) {
    std::vector<std::string> secrets = {kSecretKey, kToken};
    for (const auto& r : records) {
      if (auto auth = r.HeaderValue("Authorization")) {
        secrets.push_back(*auth);
        if (auto at = auth->find("j-signature="); at != std::string::npos) {
          secrets.push_back(auth->substr(at + 12));
        }
      }
    }
    // Every request went out signed: the checks below see its signature.
    EXPECT_EQ(secrets.size(), 2 + 2 * records.size());
    const std::string logged = sink_->text();
    for (const auto& s : secrets) {
      if (s.empty()) continue;
      EXPECT_EQ(outcome.error.find(s), std::string::npos) << "secret in error: " << s;
      if (outcome.verbose) {
        EXPECT_EQ(outcome.verbose->find(s), std::string::npos) << "secret in verbose: " << s;
      }
      EXPECT_EQ(logged.find(s), std::string::npos) << "secret in log: " << s;
    }
  }

  // Log records with this message (messages are lower case, error texts
  // that might repeat one are not).
  std::size_t Logged(const std::string& message) const {
    const std::string text = sink_->text();
    std::size_t n = 0;
    for (std::size_t at = text.find(message); at != std::string::npos;
         at = text.find(message, at + 1)) {
      ++n;
    }
    return n;
  }

  static Outcome FromError(const platform::Error& e) {
    return {Want::kError, e.Message(), e.Verbose(), KindOf(e)};
  }
  static Outcome FromStatus(const platform::Status& st) {
    if (st.ok()) return {};
    return FromError(st.error());
  }
  template <class T>
  static Outcome FromResult(const platform::Result<T>& r) {
    if (r.ok()) return {};
    return FromError(r.error());
  }

  std::string WriteFile(const std::string& name, const std::string& data) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << data;
    return path.string();
  }

  std::unique_ptr<emulator::Emulator> emu_;
  testing_support::TempDir dir_{"zub-fault-matrix"};
  std::shared_ptr<log::testing::MemorySink> sink_;
  std::shared_ptr<testing_support::RecordingSleeper> sleeper_;
  std::shared_ptr<CollectingOutput> out_;
  // The walk's status; the page it ended on, if it did, joins failed_pages_.
  platform::Status Recorded(platform::Status status) {
    if (!status.ok()) {
      if (const platform::Error* page = FailedPageError(status.error())) {
        failed_pages_.push_back(page->Message());
      }
    }
    return status;
  }

  std::vector<std::string> failed_pages_;
  Environment env_;

 private:
  log::Logger saved_logger_;
  log::LoggerProperties saved_props_;
};

// One row of a table. `requests` counts the requests of the step under test
// that reached the emulator; `pauses` the 1-second pauses of the ops
// wrapper (recorded, not waited).
struct Case {
  std::string name;
  std::vector<ZubFault> faults;
  Want want = Want::kOk;
  std::string error;  // a part of the error text
  std::size_t requests = 1;
  std::size_t pauses = 0;
  milliseconds deadline{0};  // 0: the step's default
  bool skewed = false;
};

// A row of the tables of calls that return the client's own error: its kind
// ("ErrorResponse <status>", "RetryError <attempts>") is checked too.
struct ClientCase {
  std::string name;
  std::vector<ZubFault> faults;
  Want want = Want::kOk;
  std::string error;
  std::string kind;
  std::size_t requests = 1;
  milliseconds deadline{0};
  bool skewed = false;
};

ZubFault On(ZubFault f, const char* method, int times = 1) {
  f.On(method).Times(static_cast<std::size_t>(times));
  return f;
}

// ---------------------------------------------------------------- bucket probe

// BucketExists: one IsExist (bucket HEAD through the client's three
// attempts) under the try's deadline; only 404 reads as absence.
TEST_F(ZubFaultMatrix, BucketProbe) {
  const std::string deadline3 =
      "context deadline exceeded; context deadline exceeded; context deadline exceeded";
  const ClientCase cases[] = {
      {"5xx shorter than the budget", {On(ZubFault::Status(503), "HEAD", 2)}, Want::kOk, "", "", 3},
      {"5xx longer than the budget",
       {On(ZubFault::Status(503), "HEAD", 4)},
       Want::kError,
       ": 503 (Message: , RequestId: ",
       "ErrorResponse 503",
       3},
      {"JSON 5xx body",
       {On(ZubFault::Json(500, 5001, "busy"), "HEAD", 3)},
       Want::kError,
       ": 500 ",
       "ErrorResponse 500",
       3},
      {"reset before the reply, once", {On(ZubFault(Fault::Drop()), "HEAD")}, Want::kOk, "", "", 2},
      {"reset before every reply",
       {On(ZubFault(Fault::Drop()), "HEAD", 3)},
       Want::kError,
       "HEAD \"http",
       "RetryError 3",
       3},
      {"stall past the deadline",
       {On(ZubFault(Fault::Delay(300ms)), "HEAD")},
       Want::kError,
       deadline3,
       "RetryError 3",
       1,
       100ms},
      {"404", {On(ZubFault::Status(404, "NoSuchBucket"), "HEAD")}, Want::kAbsent, "", "", 1},
      {"403",
       {On(ZubFault::Status(403, "AccessDenied"), "HEAD")},
       Want::kError,
       ": 403 ",
       "ErrorResponse 403",
       1},
      {"signature refused for clock skew",
       {},
       Want::kError,
       ": 403 ",
       "ErrorResponse 403",
       1,
       0ms,
       true},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c.faults);
    auto client = Client(kBucket, c.skewed);
    env_.try_timeout = c.deadline.count() > 0 ? c.deadline : milliseconds(10s);
    const auto bound = c.deadline.count() > 0 ? c.deadline + 1s : kNoDeadlineBound;
    Outcome got = Run(c.name, bound, [&] {
      auto exists = BucketExists(*client, env_);
      if (!exists.ok()) return FromError(exists.error());
      return Outcome{*exists ? Want::kOk : Want::kAbsent, "", std::nullopt, ""};
    });
    ExpectOutcome(got, c.want, c.error);
    EXPECT_EQ(got.kind, c.kind);
    const auto records = Settle(c.requests);
    EXPECT_EQ(Count(records, "HEAD"), c.requests);
    EXPECT_TRUE(sleeper_->waits.empty());
    ExpectNoSecrets(got, records);
  }
}

// ---------------------------------------------------------------- listing page

// ListObjects over one page: each try is the client's attempts under the
// try's deadline; a failed try is logged ("get bucket failed") and followed
// by a pause; after three the walk returns "Retry limit exceeded" as the
// page it ended on.
TEST_F(ZubFaultMatrix, ListingPage) {
  for (const char* k : {"k0", "k1", "k2"}) ASSERT_TRUE(emu_->PutObject(kBucket, k, "x").ok());
  const std::string xml = "application/xml";
  const Case cases[] = {
      {"5xx shorter than the client's budget",
       {On(ZubFault::Status(503), "GET", 2)},
       Want::kOk,
       "",
       3,
       0},
      {"reset before the reply, once", {On(ZubFault(Fault::Drop()), "GET")}, Want::kOk, "", 2, 0},
      {"reset before every reply of a try", {On(ZubFault(Fault::Drop()), "GET", 3)}, Want::kOk, "", 4, 1},
      {"reply cut mid-body, once", {On(ZubFault(Fault::CutOff(40)), "GET")}, Want::kOk, "", 2, 1},
      {"reply cut mid-body on every try",
       {On(ZubFault(Fault::CutOff(40)), "GET", 3)},
       Want::kError,
       "Retry limit exceeded",
       3,
       3},
      {"stall past the deadline on every try",
       {On(ZubFault(Fault::Delay(300ms)), "GET", 3)},
       Want::kError,
       "Retry limit exceeded",
       3,
       3,
       100ms},
      {"truncated XML, once",
       {On(ZubFault::Body(200, xml, "<ListBucketResult><IsTruncated>false</IsTrunc"), "GET")},
       Want::kOk,
       "",
       2,
       1},
      {"XML cut at an element boundary, once",
       {On(ZubFault::Body(200, xml,
                          "<ListBucketResult><IsTruncated>false</IsTruncated>"
                          "<Contents><Key>k0</Key></Contents>"),
           "GET")},
       Want::kOk,
       "",
       2,
       1},
      {"malformed XML on every try",
       {On(ZubFault::Body(200, xml, "<ListBucketResult><Contents><Key>a</Contents>"), "GET", 3)},
       Want::kError,
       "Retry limit exceeded",
       3,
       3},
      {"not XML at all, once",
       {On(ZubFault::Body(200, "text/html", "<html>busy"), "GET")},
       Want::kOk,
       "",
       2,
       1},
      {"200 carrying an error document, once",
       {On(ZubFault::ErrorDocument("InternalError", "x"), "GET")},
       Want::kOk,
       "",
       2,
       1},
      {"200 carrying an error document on every try",
       {On(ZubFault::ErrorDocument("InternalError", "x"), "GET", 3)},
       Want::kError,
       "Retry limit exceeded",
       3,
       3},
      {"4xx on every try",
       {On(ZubFault::Status(403, "AccessDenied"), "GET", 3)},
       Want::kError,
       "Retry limit exceeded",
       3,
       3},
      {"signature refused for clock skew",
       {},
       Want::kError,
       "Retry limit exceeded",
       3,
       3,
       0ms,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c.faults);
    auto client = Client(kBucket, c.skewed);
    if (c.deadline.count() > 0) env_.try_timeout = c.deadline;
    const auto bound = c.deadline.count() > 0 ? 3 * c.deadline + 1s : kNoDeadlineBound;
    ListRequest args;
    Outcome got =
        Run(c.name, bound, [&] { return FromStatus(Recorded(ListObjects(*client, args, env_))); });
    ExpectOutcome(got, c.want, c.error);
    const auto records = Settle(c.requests);
    EXPECT_EQ(Count(records, "GET"), c.requests);
    EXPECT_EQ(sleeper_->waits, std::vector<std::chrono::nanoseconds>(c.pauses, 1s));
    EXPECT_EQ(Logged("get bucket failed"), c.pauses);
    if (c.want == Want::kOk) {
      EXPECT_EQ(out_->all(), "k0\nk1\nk2\n");
      EXPECT_TRUE(failed_pages_.empty());
    } else {
      EXPECT_EQ(out_->all(), "");
      EXPECT_EQ(failed_pages_, std::vector<std::string>{"Retry limit exceeded"});
    }
    ExpectNoSecrets(got, records);
  }
}

// ---------------------------------------------------------------- PNS level

// ScanTree, recursive, with the faults on the level below the top
// ("prefix=a/"): what the levels above printed stays printed, and a level
// that fails its three tries ends the whole scan with that page's error.
TEST_F(ZubFaultMatrix, PnsLevel) {
  for (const char* k : {"a/1", "b"}) ASSERT_TRUE(emu_->PutObject(kPnsBucket, k, "x").ok());
  auto sub = [](ZubFault f, int times = 1) {
    f.On("GET").WithQuery("prefix", "a/").Times(static_cast<std::size_t>(times));
    return f;
  };
  // Requests of the sub-level; the top level adds one more.
  const Case cases[] = {
      {"5xx shorter than the client's budget",
       {sub(ZubFault::Status(500), 2)},
       Want::kOk,
       "",
       3,
       0},
      {"5xx through one try", {sub(ZubFault::Status(500), 3)}, Want::kOk, "", 4, 1},
      {"5xx longer than every try",
       {sub(ZubFault::Status(503), 9)},
       Want::kError,
       "Retry limit exceeded",
       9,
       3},
      {"reset before the reply, once", {sub(ZubFault(Fault::Drop()))}, Want::kOk, "", 2, 0},
      {"reply cut mid-body on every try",
       {sub(ZubFault(Fault::CutOff(30)), 3)},
       Want::kError,
       "Retry limit exceeded",
       3,
       3},
      {"stall past the deadline, once", {sub(ZubFault(Fault::Delay(300ms)))}, Want::kOk, "", 2, 1, 100ms},
      {"truncated XML, once",
       {sub(ZubFault::Body(200, "application/xml", "<ListBucketResult><Contents><Key>a%2F1"))},
       Want::kOk,
       "",
       2,
       1},
      {"200 carrying an error document on every try",
       {sub(ZubFault::ErrorDocument("SlowDown", "x"), 3)},
       Want::kError,
       "Retry limit exceeded",
       3,
       3},
      {"4xx, once", {sub(ZubFault::Status(403, "AccessDenied"))}, Want::kOk, "", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c.faults);
    auto client = Client(kPnsBucket, c.skewed);
    if (c.deadline.count() > 0) env_.try_timeout = c.deadline;
    const auto bound = c.deadline.count() > 0 ? 3 * c.deadline + 1s : kNoDeadlineBound;
    ListRequest args;
    args.recursive = true;
    Outcome got =
        Run(c.name, bound, [&] { return FromStatus(Recorded(ScanTree(*client, args, env_))); });
    ExpectOutcome(got, c.want, c.error);
    const auto records = Settle(c.requests + 1);
    EXPECT_EQ(Count(records, "GET"), c.requests + 1);
    EXPECT_EQ(sleeper_->waits, std::vector<std::chrono::nanoseconds>(c.pauses, 1s));
    EXPECT_EQ(Logged("get bucket failed"), c.pauses);
    if (c.want == Want::kOk) {
      EXPECT_EQ(out_->all(), "b\na/\na/1\n");
      EXPECT_TRUE(failed_pages_.empty());
      EXPECT_EQ(Logged("list current prefix finished"), 2u);
    } else {
      EXPECT_EQ(out_->all(), "b\na/\n");
      EXPECT_EQ(failed_pages_, std::vector<std::string>{"Retry limit exceeded"});
      EXPECT_EQ(Logged("list current prefix finished"), 0u);
    }
    ExpectNoSecrets(got, records);
  }
}

// ---------------------------------------------------------------- object head

// ObjectExists on an object that exists: up to three tries of a HEAD
// (each the client's attempts) under their own deadline; only 404 reads as
// absence; every failed try is logged ("head object failed") and paused.
TEST_F(ZubFaultMatrix, ObjectHead) {
  const std::string key = "dir/a b";
  ASSERT_TRUE(emu_->PutObject(kBucket, key, "x").ok());
  const std::string failed = "head zub key failed, zubKey: " + key;
  const Case cases[] = {
      {"5xx shorter than the client's budget",
       {On(ZubFault::Status(503), "HEAD", 2)},
       Want::kOk,
       "",
       3,
       0},
      {"5xx through one try", {On(ZubFault::Status(503), "HEAD", 3)}, Want::kOk, "", 4, 1},
      {"5xx longer than every try",
       {On(ZubFault::Status(502), "HEAD", 9)},
       Want::kError,
       failed,
       9,
       3},
      {"reset before the reply, once", {On(ZubFault(Fault::Drop()), "HEAD")}, Want::kOk, "", 2, 0},
      {"reset before every reply of a try", {On(ZubFault(Fault::Drop()), "HEAD", 3)}, Want::kOk, "", 4, 1},
      {"stall past the deadline on every try",
       {On(ZubFault(Fault::Delay(300ms)), "HEAD", 3)},
       Want::kError,
       failed,
       3,
       3,
       100ms},
      {"200 carrying an error document (a HEAD reply has no body)",
       {On(ZubFault::ErrorDocument("InternalError", "x"), "HEAD")},
       Want::kOk,
       "",
       1,
       0},
      {"404", {On(ZubFault::Status(404, "NoSuchKey"), "HEAD")}, Want::kAbsent, "", 1, 0},
      {"4xx other than 404, once",
       {On(ZubFault::Status(409, "Conflict"), "HEAD")},
       Want::kOk,
       "",
       2,
       1},
      {"signature refused for clock skew", {}, Want::kError, failed, 3, 3, 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c.faults);
    auto client = Client(kBucket, c.skewed);
    if (c.deadline.count() > 0) env_.try_timeout = c.deadline;
    const auto bound = c.deadline.count() > 0 ? 3 * c.deadline + 1s : kNoDeadlineBound;
    Outcome got = Run(c.name, bound, [&] {
      auto found = ObjectExists(*client, key, env_);
      if (!found.ok()) return FromError(found.error());
      return Outcome{*found ? Want::kOk : Want::kAbsent, "", std::nullopt, ""};
    });
    ExpectOutcome(got, c.want, c.error);
    if (c.want == Want::kError) {
      EXPECT_EQ(got.error, failed);
    }
    const auto records = Settle(c.requests);
    EXPECT_EQ(Count(records, "HEAD"), c.requests);
    EXPECT_EQ(sleeper_->waits, std::vector<std::chrono::nanoseconds>(c.pauses, 1s));
    EXPECT_EQ(Logged("head object failed"), c.pauses);
    ExpectNoSecrets(got, records);
  }
}

// ---------------------------------------------------------------- single put

// The upload of a one-part file under the caller's deadline: up to 3 tries
// of the put, each up to 3 attempts for network failures and 5xx (the file
// rewound), so at most 9 sends; 4xx and CRC mismatches end a try at once.
TEST_F(ZubFaultMatrix, SinglePut) {
  const std::string key = "put/a b.bin";
  const std::string data = testing_support::Patterned(100 * 1024, 7);
  const std::string path = WriteFile("put.bin", data);
  const std::string crcFailed = "verification failed, want:";
  const std::string deadline3 =
      "context deadline exceeded; context deadline exceeded; context deadline exceeded";
  const ClientCase cases[] = {
      {"5xx shorter than the budget", {On(ZubFault::Status(503), "PUT", 2)}, Want::kOk, "", "", 3},
      {"5xx longer than every try",
       {On(ZubFault::Status(503), "PUT", 9)},
       Want::kError,
       ": 503 ServiceUnavailable",
       "ErrorResponse 503",
       9},
      {"4xx on every try",
       {On(ZubFault::Status(403, "AccessDenied"), "PUT", 3)},
       Want::kError,
       ": 403 AccessDenied",
       "ErrorResponse 403",
       3},
      {"reset before the reply, once", {On(ZubFault(Fault::Drop()), "PUT")}, Want::kOk, "", "", 2},
      {"reset mid-upload, once", {On(ZubFault(Fault::Drop(1000)), "PUT")}, Want::kOk, "", "", 2},
      {"reset mid-upload on every attempt",
       {On(ZubFault(Fault::Drop(1000)), "PUT", 9)},
       Want::kError,
       "PUT \"http",
       "RetryError 3",
       9},
      {"stall past the deadline",
       {On(ZubFault(Fault::Delay(300ms)), "PUT")},
       Want::kError,
       deadline3,
       "RetryError 3",
       1,
       100ms},
      {"wrong CRC, once", {On(ZubFault::WrongCrc(), "PUT")}, Want::kOk, "", "", 2},
      {"wrong CRC on every try",
       {On(ZubFault::WrongCrc(), "PUT", 3)},
       Want::kError,
       crcFailed,
       "RetryError 1",
       3},
      {"unreadable CRC on every try",
       {On(ZubFault::WrongCrc("12ab"), "PUT", 3)},
       Want::kError,
       "x-zub-hash-crc64ecma:12ab, err:strconv.ParseUint: parsing \"12ab\": invalid syntax",
       "RetryError 1",
       3},
      {"no CRC on every try",
       {On(ZubFault::NoCrc(), "PUT", 3)},
       Want::kError,
       "x-zub-hash-crc64ecma:, err:strconv.ParseUint: parsing \"\": invalid syntax",
       "RetryError 1",
       3},
      {"200 carrying an error document on every try",
       {On(ZubFault::ErrorDocument("InternalError", "x"), "PUT", 3)},
       Want::kError,
       crcFailed,
       "RetryError 1",
       3},
      {"200 with a foreign body, once",
       {On(ZubFault::Body(200, "text/plain", "ok"), "PUT")},
       Want::kOk,
       "",
       "",
       2},
      {"signature refused for clock skew",
       {},
       Want::kError,
       ": 403 RequestTimeTooSkewed",
       "ErrorResponse 403",
       3,
       0ms,
       true},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c.faults);
    auto client = Client(kBucket, c.skewed);
    const auto deadline = c.deadline.count() > 0 ? c.deadline : milliseconds(10s);
    const auto bound = c.deadline.count() > 0 ? c.deadline + 1s : kNoDeadlineBound;
    bool put = false;
    Outcome got = Run(c.name, bound, [&] {
      auto [ctx, cancel] =
          platform::Context::WithTimeout(platform::Context::Background(), deadline);
      auto uploaded = client->UploadFile(ctx, key, path, zub::MultiUploadOptions{});
      cancel();
      put = uploaded.ok();
      return FromResult(uploaded);
    });
    ExpectOutcome(got, c.want, c.error);
    EXPECT_EQ(got.kind, c.kind);
    const auto records = Settle(c.requests);
    EXPECT_EQ(Count(records, "PUT"), c.requests);
    if (put) {
      auto stored = emu_->GetObject(kBucket, key);
      ASSERT_TRUE(stored.has_value());
      EXPECT_TRUE(*stored == data) << "stored " << stored->size() << " bytes";
    }
    ExpectNoSecrets(got, records);
    ASSERT_TRUE(emu_->PutObject(kBucket, key, "old").ok());
  }
}

// ---------------------------------------------------------------- multipart upload

// A row of the multipart tables. The file is one part of 1 MiB and a second
// of 1 byte, the shape of the smallest file the program sends in parts
// (16 MiB + 1 byte) at a sixteenth of the bytes. Rows without a deadline go
// through UploadFileWithTries (3 tries, each a new upload; its pauses
// recorded); rows with one through Upload under that deadline, as a caller
// with a deadline would.
//
// No row leaves a multipart upload open on the service: a try that fails
// after starting one aborts it, and an upload the direct call leaves open is
// the one it names (aborted by the check). The exception is a start whose
// reply was lost after the service began the upload: its id never reached
// the client (`left_open`).
struct UploadCase {
  std::string name;
  std::vector<ZubFault> faults;
  Want want = Want::kOk;
  std::string error;
  std::size_t starts = 1;     // POST ?uploads
  std::size_t parts = 2;      // PUT ?partNumber
  std::size_t completes = 1;  // POST ?uploadId
  std::size_t pauses = 0;
  milliseconds deadline{0};
  bool skewed = false;
  std::size_t left_open = 0;  // uploads the service holds afterwards
};

class ZubUploadFaultMatrix : public ZubFaultMatrix {
 protected:
  void SetUp() override {
    ZubFaultMatrix::SetUp();
    data_ = testing_support::Patterned(static_cast<std::size_t>(zub::kMiB + 1), 11);
    path_ = WriteFile("list.bin", data_);
  }

  void RunTable(const std::vector<UploadCase>& cases) {
    const std::string key = ".qrm_file_lists/a b.txt";
    for (const UploadCase& c : cases) {
      SCOPED_TRACE(c.name);
      Arm(c.faults);
      env_.upload_part_size = 1;
      (void)emu_->PutObject(kBucket, key, "old");
      auto client = Client(kBucket, c.skewed);
      const bool viaUtil = c.deadline.count() == 0;
      const auto bound = viaUtil ? kNoDeadlineBound : c.deadline + 2s;
      bool succeeded = false;
      const std::size_t open_before = emu_->Uploads().size();
      zub::UploadLeftovers left;
      Outcome got = Run(c.name, bound, [&] {
        if (viaUtil) {
          auto st = UploadFileWithTries(*client, path_, key, "public-read", env_);
          succeeded = st.ok();
          return FromStatus(st);
        }
        zub::MultiUploadOptions opt;
        opt.opt_ini.emplace();
        opt.opt_ini->acl_header_options.emplace();
        opt.opt_ini->acl_header_options->x_zub_acl = "public-read";
        opt.thread_pool_size = 4;
        opt.part_size = 1;
        auto [ctx, cancel] =
            platform::Context::WithTimeout(platform::Context::Background(), c.deadline);
        auto r = client->UploadFile(ctx, key, path_, opt, &left);
        cancel();
        succeeded = r.ok();
        return FromResult(r);
      });
      ExpectOutcome(got, c.want, c.error);
      if (viaUtil && c.want == Want::kError) {
        EXPECT_EQ(got.error, "Upload object failed");
      }
      const auto records = Settle(c.starts + c.parts + c.completes);
      EXPECT_EQ(Count(records, "POST", "uploads"), c.starts);
      EXPECT_EQ(Count(records, "PUT", "partNumber"), c.parts);
      EXPECT_EQ(Count(records, "POST", "uploadId"), c.completes);
      EXPECT_EQ(sleeper_->waits, std::vector<std::chrono::nanoseconds>(c.pauses, 1s));
      if (viaUtil) {
        EXPECT_EQ(Logged("upload object failed"), c.pauses);
      }
      if (succeeded) {
        auto stored = emu_->GetObject(kBucket, key);
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(*stored == data_) << "stored " << stored->size() << " bytes";
        EXPECT_EQ(emu_->HeadObject(kBucket, key)->acl, "public-read");
      }
      ExpectNoSecrets(got, records);
      ExpectNoUploadLeftOpen(*client, key, left, open_before + c.left_open);
    }
  }

  // The service holds `want` uploads once the one the call names as left
  // open (if any) is aborted.
  void ExpectNoUploadLeftOpen(const zub::Client& client, const std::string& key,
                              const zub::UploadLeftovers& left, std::size_t want) {
    if (!left.open_upload_id.empty()) {
      auto aborted =
          client.AbortMultipartUpload(platform::Context::Background(), key, left.open_upload_id);
      EXPECT_TRUE(aborted.ok()) << "named as open: " << aborted.error().Message();
    }
    std::string open;
    for (const auto& u : emu_->Uploads()) open += " " + u.upload_id;
    EXPECT_EQ(emu_->Uploads().size(), want) << "open:" << open;
  }

  std::string data_;
  std::string path_;
};

ZubFault Start(ZubFault f, int times = 1) {
  f.On("POST").WithQuery("uploads").Times(static_cast<std::size_t>(times));
  return f;
}
ZubFault Part1(ZubFault f, int times = 1) {
  f.On("PUT").WithQuery("partNumber", "1").Times(static_cast<std::size_t>(times));
  return f;
}
ZubFault Completion(ZubFault f, int times = 1) {
  f.On("POST").WithQuery("uploadId").Times(static_cast<std::size_t>(times));
  return f;
}

// The start request: through doRetry (3 attempts for network failures and
// 5xx); a reply that yields no upload id fails the try.
TEST_F(ZubUploadFaultMatrix, MultipartStart) {
  const std::string xml = "application/xml";
  RunTable({
      {"5xx shorter than the client's budget",
       {Start(ZubFault::Status(503), 2)},
       Want::kOk,
       "",
       3,
       2,
       1,
       0},
      {"5xx through one try", {Start(ZubFault::Status(503), 3)}, Want::kOk, "", 4, 2, 1, 1},
      {"5xx longer than every try",
       {Start(ZubFault::Status(503), 9)},
       Want::kError,
       "",
       9,
       0,
       0,
       3},
      {"reset before the reply, once", {Start(ZubFault(Fault::Drop()))}, Want::kOk, "", 2, 2, 1, 0},
      // The service began an upload whose id the cut reply never delivered.
      {"reply cut mid-body",
       {Start(ZubFault(Fault::CutOff(20)))},
       Want::kOk,
       "",
       2,
       2,
       1,
       1,
       0ms,
       false,
       1},
      {"malformed XML without an id",
       {Start(ZubFault::Body(200, xml, "<InitiateMultipartUploadResult><UploadId>"))},
       Want::kOk,
       "",
       2,
       2,
       1,
       1},
      {"truncated XML naming an upload the service never started",
       {Start(ZubFault::Body(200, xml,
                             "<InitiateMultipartUploadResult><Bucket>fm-1250000000</Bucket>"
                             "<Key>k</Key><UploadId>deadbeef</UploadId>"))},
       Want::kOk,
       "",
       2,
       8,
       1,
       1},
      {"200 carrying an error document",
       {Start(ZubFault::ErrorDocument("InternalError", "x"))},
       Want::kOk,
       "",
       2,
       2,
       1,
       1},
      {"empty 200", {Start(ZubFault::Body(200, xml, ""))}, Want::kOk, "", 2, 2, 1, 1},
      {"4xx", {Start(ZubFault::Status(403, "AccessDenied"))}, Want::kOk, "", 2, 2, 1, 1},
      {"signature refused for clock skew", {}, Want::kError, "", 3, 0, 0, 3, 0ms, true},
      // The delayed start is handled after the caller gave up on it.
      {"stall past the caller's deadline",
       {Start(ZubFault(Fault::Delay(400ms)))},
       Want::kError,
       "context deadline exceeded; context deadline exceeded; context deadline exceeded",
       1,
       0,
       0,
       0,
       150ms,
       false,
       1},
  });
}

// Part uploads: each part gets up to 3 attempts of its worker (any error,
// 4xx and CRC mismatches included); a part that fails them all fails the
// upload without a completion. The faults meet part 1 (1 MiB) only.
TEST_F(ZubUploadFaultMatrix, PartUpload) {
  RunTable({
      {"5xx shorter than the worker's attempts",
       {Part1(ZubFault::Status(503), 2)},
       Want::kOk,
       "",
       1,
       4,
       1,
       0},
      {"5xx through one try", {Part1(ZubFault::Status(503), 3)}, Want::kOk, "", 2, 6, 1, 1},
      {"5xx longer than every try",
       {Part1(ZubFault::Status(503), 9)},
       Want::kError,
       "",
       3,
       12,
       0,
       3},
      {"reset before the reply, once", {Part1(ZubFault(Fault::Drop()))}, Want::kOk, "", 1, 3, 1, 0},
      {"reset mid-upload, once", {Part1(ZubFault(Fault::Drop(64 * 1024)))}, Want::kOk, "", 1, 3, 1, 0},
      {"reset mid-upload through one try",
       {Part1(ZubFault(Fault::Drop(64 * 1024)), 3)},
       Want::kOk,
       "",
       2,
       6,
       1,
       1},
      {"wrong CRC, once", {Part1(ZubFault::WrongCrc())}, Want::kOk, "", 1, 3, 1, 0},
      {"no CRC through one try", {Part1(ZubFault::NoCrc(), 3)}, Want::kOk, "", 2, 6, 1, 1},
      {"200 carrying an error document, once",
       {Part1(ZubFault::ErrorDocument("InternalError", "x"))},
       Want::kOk,
       "",
       1,
       3,
       1,
       0},
      {"4xx, once", {Part1(ZubFault::Status(403, "AccessDenied"))}, Want::kOk, "", 1, 3, 1, 0},
      // The program's upload has no deadline: a slow reply is waited out.
      {"slow reply without a deadline", {Part1(ZubFault(Fault::Delay(250ms)))}, Want::kOk, "", 1, 2, 1, 0},
      {"stall past the caller's deadline",
       {Part1(ZubFault(Fault::Delay(400ms)))},
       Want::kError,
       "part 1 failed to get resp content. error: context deadline exceeded",
       1,
       2,
       0,
       0,
       250ms},
  });
}

// The completion: through doRetry like the start; its reply must name the
// object (ETag) and carry the whole object's CRC-64, or the try fails and
// the next one starts a new upload.
TEST_F(ZubUploadFaultMatrix, Completion) {
  const std::string xml = "application/xml";
  RunTable({
      {"5xx shorter than the client's budget",
       {Completion(ZubFault::Status(503), 2)},
       Want::kOk,
       "",
       1,
       2,
       3,
       0},
      {"5xx through one try", {Completion(ZubFault::Status(503), 3)}, Want::kOk, "", 2, 4, 4, 1},
      {"5xx longer than every try",
       {Completion(ZubFault::Status(503), 9)},
       Want::kError,
       "",
       3,
       6,
       9,
       3},
      {"reset before the reply, once", {Completion(ZubFault(Fault::Drop()))}, Want::kOk, "", 1, 2, 2, 0},
      {"reply cut mid-body", {Completion(ZubFault(Fault::CutOff(20)))}, Want::kOk, "", 2, 4, 2, 1},
      {"wrong CRC, once", {Completion(ZubFault::WrongCrc())}, Want::kOk, "", 2, 4, 2, 1},
      {"no CRC on every try", {Completion(ZubFault::NoCrc(), 3)}, Want::kError, "", 3, 6, 3, 3},
      {"200 carrying an error document",
       {Completion(ZubFault::ErrorDocument("InternalError", "x"))},
       Want::kOk,
       "",
       2,
       4,
       2,
       1},
      {"malformed XML",
       {Completion(ZubFault::Body(200, xml, "<CompleteMultipartUploadResult><Loc"))},
       Want::kOk,
       "",
       2,
       4,
       2,
       1},
      {"truncated XML that reads as done, from a service that did nothing",
       {Completion(ZubFault::Body(200, xml,
                                  "<CompleteMultipartUploadResult><Location>x</Location>"
                                  "<Bucket>fm-1250000000</Bucket><Key>k</Key>"
                                  "<ETag>&quot;0123&quot;</ETag>"))},
       Want::kOk,
       "",
       2,
       4,
       2,
       1},
      {"4xx", {Completion(ZubFault::Status(404, "NoSuchUpload"))}, Want::kOk, "", 2, 4, 2, 1},
  });
}

}  // namespace
}  // namespace kavrel::ops
