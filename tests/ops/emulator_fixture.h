// The fixture of the ops tests that run over real HTTP against the storage
// emulator: a bucket, a client signed for it, pauses recorded instead of
// waited, listing writes collected, and the page a walk ended on recorded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "ops/environment.h"
#include "ops/listing.h"
#include "support/recording_sleeper.h"
#include "zub/auth.h"
#include "zub/client.h"
#include "zub/url.h"

namespace kavrel::ops::emulator_testing {

inline constexpr const char* kBucket = "bkt-1250000";

class RecordingOutput final : public ListingOutput {
 public:
  platform::Status Write(std::string_view text) override {
    writes.emplace_back(text);
    return platform::Status::Ok();
  }
  std::string All() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::size_t> LinesPerWrite() const {
    std::vector<std::size_t> n;
    for (const auto& w : writes) n.push_back(std::count(w.begin(), w.end(), '\n'));
    return n;
  }
  std::vector<std::string> writes;
};

using testing_support::RecordingSleeper;

class OpsEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start().ok());
    ASSERT_TRUE(emu_.CreateBucket(kBucket).ok());
    client_ = Client(kBucket);
    env_.out = out_;
    env_.sleeper = sleeper_;
  }

  std::unique_ptr<zub::Client> Client(const std::string& bucket) {
    auto bucket_url = zub::ParseURL("http://" + emu_.ZubHost(bucket)).value();
    const auto key = emu_.keys().front();
    auto signer = std::make_shared<zub::AuthorizationTransport>(key.secret_id, key.secret_key, "");
    return zub::NewClient(std::move(bucket_url), signer);
  }
  void Numbered(std::size_t count, const std::string& prefix, const std::string& bucket = kBucket) {
    ASSERT_TRUE(emu_.AddObjects(bucket, count,
                                [&](std::size_t i) {
                                  char n[16];
                                  std::snprintf(n, sizeof n, "%04zu", i);
                                  return emulator::ZubObjectSpec{prefix + n, ""};
                                })
                    .ok());
  }
  void Put(const std::vector<std::string>& keys) {
    for (const auto& k : keys) ASSERT_TRUE(emu_.PutObject(kBucket, k, "x").ok()) << k;
  }
  // The emulator records a request before it replies, so once the client is
  // done every request it had answered is on record; `at_least` waits (within
  // a bound) for requests the client gave up on, recorded when the emulator
  // notices.
  std::vector<emulator::ZubRecordedRequest> Settled(std::size_t at_least = 0) const {
    EXPECT_TRUE(emu_.WaitForZubRequests(at_least, std::chrono::seconds(5)));
    return emu_.ZubRequests();
  }
  void ClearRequests() {
    Settled();
    emu_.ClearZubRequests();
  }
  std::vector<emulator::ZubRecordedRequest> Requests(const std::string& method) const {
    std::vector<emulator::ZubRecordedRequest> out;
    for (auto& r : Settled()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  ListRequest Args(std::int64_t limit = 0, bool recursive = false) const {
    ListRequest a;
    a.limit = limit;
    a.recursive = recursive;
    return a;
  }

  emulator::Emulator emu_;
  std::unique_ptr<zub::Client> client_;
  std::shared_ptr<RecordingOutput> out_ = std::make_shared<RecordingOutput>();
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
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
};

}  // namespace kavrel::ops::emulator_testing
