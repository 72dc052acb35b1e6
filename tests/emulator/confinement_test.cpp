// What the emulator reaches: its listeners accept on the loopback address
// only, and nothing a request names (object keys, file system ids, task paths,
// object keys written into a file system) reaches past its data directory.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "emulator/emulator.h"
#include "emulator/test_http.h"

namespace kavrel::emulator {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Local address of every listening TCP socket on `port`, from /proc/net/tcp
// and /proc/net/tcp6 (hexadecimal, as the kernel writes it).
std::set<std::string> ListeningAddresses(std::uint16_t port) {
  std::set<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon) == want) {
        out.insert(local.substr(0, colon));
      }
    }
  }
  return out;
}

TEST(EmulatorConfinement, ListenersAcceptOnLoopbackOnly) {
  Emulator emu;
  ASSERT_TRUE(emu.Start());
  for (std::uint16_t port : {emu.port(), emu.zub_port()}) {
    // 127.0.0.1 in the kernel's byte order; no 0.0.0.0, no IPv6 socket.
    EXPECT_EQ(ListeningAddresses(port), std::set<std::string>{"0100007F"}) << port;
  }
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kavrel-confine-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "keep.txt") << "outside";
    Options options;
    options.data_dir = (root_ / "data").string();
    emu_ = std::make_unique<Emulator>(options);
    ASSERT_TRUE(emu_->Start());
    ASSERT_TRUE(emu_->CreateBucket(kBucket));
    ASSERT_TRUE(emu_->CreateFileSystem("fs-1"));
  }
  void TearDown() override {
    emu_.reset();
    fs::remove_all(root_);
  }

  // Everything under the scratch root but the data directory.
  std::set<std::string> Outside() const {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const auto rel = fs::relative(e.path(), root_).generic_string();
      if (rel != "data" && rel.rfind("data/", 0) != 0) found.insert(rel);
    }
    return found;
  }

  // Creates a task and waits until it ends: its final status, or kRefused
  // when its creation was refused.
  std::int64_t RunTask(const json& params) {
    testing::ApiRequest r;
    r.host = emu_->endpoint();
    r.action = "CreateDataRepositoryTask";
    r.body = params.dump();
    r.extra_headers.push_back({"X-QX-Region", std::string(kZubDefaultRegion)});
    const auto created = testing::ParseReply(testing::Exchange(emu_->port(), r.Build()).bytes);
    if (!created) return -1;
    const json response = json::parse(created->body)["Response"];
    if (response.contains("Error")) return kRefused;
    const auto step = emu_->WaitTask(response.value("TaskId", ""), 60s);
    return step ? step->status : -1;
  }

  static constexpr std::int64_t kRefused = -2;
  static constexpr const char* kBucket = "data-1250000000";
  fs::path root_;
  std::unique_ptr<Emulator> emu_;
};

TEST_F(DataDirTest, ObjectKeysAndBucketNamesStayInside) {
  const std::set<std::string> before = Outside();
  for (const char* key : {"../../outside/escape", "/tmp/escape", "a/../../../outside/escape",
                          "..", "../data/escape"}) {
    ASSERT_TRUE(emu_->PutObject(kBucket, key, key)) << key;
    EXPECT_EQ(emu_->GetObject(kBucket, key), key);
  }
  for (const char* bucket : {"..", "../outside", "a/b", "/tmp"}) {
    EXPECT_FALSE(emu_->CreateBucket(bucket)) << bucket;
  }
  EXPECT_FALSE(emu_->CreateFileSystem("../outside"));
  EXPECT_EQ(Outside(), before);
  EXPECT_FALSE(fs::exists("/tmp/escape"));
}

TEST_F(DataDirTest, TasksNeverReachPastTheirRoots) {
  std::ofstream(fs::path(emu_->FileSystemDir("fs-1")) / "ok.txt") << "ok";
  const std::set<std::string> before = Outside();
  // Objects whose keys would land outside the file system when copied in.
  ASSERT_TRUE(emu_->PutObject(kBucket, "in/../../../outside/pwn", "x"));
  ASSERT_TRUE(emu_->PutObject(kBucket, "abs//tmp/pwn", "x"));
  struct Case {
    json params;
    std::int64_t status = 3;
  } cases[] = {
      {.params = {{"TaskType", "FS_TO_ZUB"}, {"Bucket", kBucket}, {"FileSystemId", "../outside"}},
       .status = kRefused},
      {.params = {{"TaskType", "FS_TO_ZUB"}, {"Bucket", kBucket}, {"FileSystemId", ".."}},
       .status = kRefused},
      {.params = {{"TaskType", "ZUB_TO_FS"},
                  {"Bucket", kBucket},
                  {"FileSystemId", "fs-1"},
                  {"TaskPath", "in"}}},
      {.params = {{"TaskType", "ZUB_TO_FS"},
                  {"Bucket", kBucket},
                  {"FileSystemId", "fs-1"},
                  {"TaskPath", "abs/"}},
       .status = 2},  // "/tmp" inside the key is only a directory in the file system
      {.params = {{"TaskType", "ZUB_TO_FS"},
                  {"Bucket", kBucket},
                  {"FileSystemId", "fs-1"},
                  {"TaskPath", "../../outside"}}},
      {.params = {{"TaskType", "FS_TO_ZUB"},
                  {"Bucket", "../data/" + std::string(kBucket)},
                  {"FileSystemId", "fs-1"},
                  {"TaskPath", "ok.txt"}},
       .status = kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunTask(c.params), c.status) << c.params.dump();
  }
  EXPECT_EQ(Outside(), before);
  EXPECT_FALSE(fs::exists("/tmp/pwn"));
  EXPECT_TRUE(fs::exists(fs::path(emu_->FileSystemDir("fs-1")) / "abs/tmp/pwn"));
  EXPECT_FALSE(emu_->GetObject(kBucket, "ok.txt"));
}

}  // namespace
}  // namespace kavrel::emulator
