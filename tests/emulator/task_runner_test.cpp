// Data-flow tasks that move data: what they refuse at creation, where their
// file lists may come from, and that nothing swapped into a file system while
// a task runs leads it outside.
#include "emulator/task_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "emulator/test_http.h"
#include "platform/crc64.h"
#include "platform/test_server.h"
#include "support/temp_dir.h"

namespace kavrel::emulator {
namespace {

namespace fs = std::filesystem;
using internal::TaskRunner;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBucket = "data-1250000000";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// ---------------------------------------------------------------- file list URLs

TEST(FileListUrl, AcceptsOnlyLoopbackHostsAfterParsing) {
  struct Case {
    const char* url;
    const char* address;  // nullptr: refused
    std::uint16_t port = 80;
    const char* host_header = "";
    const char* target = "";
  } cases[] = {
      {.url = "http://localhost:8080/list",
       .address = "127.0.0.1",
       .port = 8080,
       .host_header = "localhost:8080",
       .target = "/list"},
      {.url = "HTTP://127.0.0.1/a?b=c#frag",
       .address = "127.0.0.1",
       .host_header = "127.0.0.1",
       .target = "/a?b=c"},
      {.url = "http://b-1.zub.ap-guangzhou.localhost:19555/.qrm_file_lists/my lists/x.txt",
       .address = "127.0.0.1",
       .port = 19555,
       .host_header = "b-1.zub.ap-guangzhou.localhost:19555",
       .target = "/.qrm_file_lists/my%20lists/x.txt"},
      {.url = "http://127.1.2.3:65535",
       .address = "127.1.2.3",
       .port = 65535,
       .host_header = "127.1.2.3:65535",
       .target = "/"},
      {.url = "http://[::1]:9/l",
       .address = "::1",
       .port = 9,
       .host_header = "[::1]:9",
       .target = "/l"},
      {.url = "http://localhost?x",
       .address = "127.0.0.1",
       .host_header = "localhost",
       .target = "/?x"},
      // Refused.
      {.url = "https://localhost/list", .address = nullptr},
      {.url = "ftp://localhost/list", .address = nullptr},
      {.url = "http://evil.example#.localhost/list", .address = nullptr},
      {.url = "http://evil.example/.localhost/list", .address = nullptr},
      {.url = "http://a\r\nX-Injected: yes\r\nZ: z.localhost:19555/list", .address = nullptr},
      {.url = "http://a.localhost:19555/list\r\nX-Injected: yes", .address = nullptr},
      {.url = "http://localhost/a\tb", .address = nullptr},
      {.url = "http://local host/list", .address = nullptr},
      {.url = "http://a.localhost:99999/list", .address = nullptr},
      {.url = "http://a.localhost:34463abc/list", .address = nullptr},
      {.url = "http://a.localhost:0/list", .address = nullptr},
      {.url = "http://a.localhost:/list", .address = nullptr},
      {.url = "http://a.localhost:-80/list", .address = nullptr},
      {.url = "http://user@localhost/list", .address = nullptr},
      {.url = "http://localhost.evil.example/list", .address = nullptr},
      {.url = "http://127.0.0.1.evil.example/list", .address = nullptr},
      {.url = "http://a..localhost/list", .address = nullptr},
      {.url = "http://-a.localhost/list", .address = nullptr},
      {.url = "http://10.0.0.1/list", .address = nullptr},
      {.url = "http://0177.0.0.1/list", .address = nullptr},
      {.url = "http://127.0.0.1.5/list", .address = nullptr},
      {.url = "http://127.0.0/list", .address = nullptr},
      {.url = "http://2130706433/list", .address = nullptr},
      {.url = "http://[::2]/list", .address = nullptr},
      {.url = "http://[::1/list", .address = nullptr},
      {.url = "http:///list", .address = nullptr},
      {.url = "", .address = nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = internal::ParseFileListUrl(c.url);
    if (c.address == nullptr) {
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(parsed->address, c.address);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->host_header, c.host_header);
    EXPECT_EQ(parsed->target, c.target);
  }
}

// ---------------------------------------------------------------- the runner itself

// A store and a runner on a scratch data directory with file system "fs-1",
// an "outside" directory beside it, and a hook a test sets to change the file
// system in the middle of a copy.
class TaskRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "fs-1");
    WriteFile(outside_ / "secret.txt", "outside");
    store_ = std::make_unique<internal::ZubStore>(data_.string());
    ASSERT_TRUE(store_->Open());
    ASSERT_TRUE(store_->CreateBucket(kBucket, false));
    runner_ = std::make_unique<TaskRunner>(
        *store_, data_.string(), 0, 0ms,
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mu_);
          log_ += line + "\n";
        },
        [this](TaskRunner::FileStage stage, const std::string& path) {
          if (hook_) hook_(stage, path);
        });
    ASSERT_TRUE(runner_->Start());
  }

  // Runs a task to its end: its final status (-1 when it did not end).
  std::int64_t Run(const json& params) {
    const std::string id = "task-" + std::to_string(++tasks_);
    runner_->Submit(id, params);
    const auto step = runner_->WaitFinished(id, 60s);
    return step ? step->status : -1;
  }
  std::int64_t Run(const std::string& type, const std::string& task_path) {
    return Run(json{{"TaskType", type},
                    {"Bucket", kBucket},
                    {"FileSystemId", "fs-1"},
                    {"TaskPath", task_path}});
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  fs::path Fs() const { return data_ / "fs-1"; }

  testing_support::TempDir dir_{"kavrel-tasks"};
  const fs::path data_ = dir_ / "data";
  const fs::path outside_ = dir_ / "outside";
  std::function<void(TaskRunner::FileStage, const std::string&)> hook_;  // set before Run
  std::mutex mu_;
  std::string log_;  // guarded by mu_
  int tasks_ = 0;
  std::unique_ptr<internal::ZubStore> store_;
  std::unique_ptr<TaskRunner> runner_;  // destroyed before the store
};

// Whatever replaces a file (or its directory) between the walk of the task
// path and the opening of the file, nothing outside the file system is read
// and the task fails instead of hanging.
TEST_F(TaskRunnerTest, FsToZubNeverFollowsWhatIsSwappedInAfterTheWalk) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& fs_root)> swap;
  } cases[] = {
      {.name = "file to symlink",
       .swap =
           [&](const fs::path& root) {
             fs::remove(root / "d/f.txt");
             fs::create_symlink(outside_ / "secret.txt", root / "d/f.txt");
           }},
      {.name = "directory to symlink",
       .swap =
           [&](const fs::path& root) {
             fs::rename(root / "d", root / "d-old");
             WriteFile(outside_ / "f.txt", "outside");
             fs::create_directory_symlink(outside_, root / "d");
           }},
      {.name = "file to fifo",
       .swap =
           [&](const fs::path& root) {
             fs::remove(root / "d/f.txt");
             ASSERT_EQ(::mkfifo((root / "d/f.txt").c_str(), 0644), 0);
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Fs());
    store_->Delete(kBucket, "d/f.txt");
    WriteFile(Fs() / "d/f.txt", "inside");
    hook_ = [&](TaskRunner::FileStage stage, const std::string& path) {
      if (stage == TaskRunner::FileStage::kBeforeOpen && path == "d/f.txt") c.swap(Fs());
    };
    EXPECT_EQ(Run("FS_TO_ZUB", "d"), 3) << Log();
    EXPECT_FALSE(store_->Head(kBucket, "d/f.txt"));
  }
}

// The copy takes the size the opened file has; a file that is cut shorter
// while it is read fails the task and stores nothing.
TEST_F(TaskRunnerTest, FsToZubFailsAShortReadAndStreamsLargeFiles) {
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(Fs() / "big.bin", big);
  WriteFile(Fs() / "cut.bin", big);
  hook_ = [&](TaskRunner::FileStage stage, const std::string& path) {
    if (stage == TaskRunner::FileStage::kBeforeRead && path == "cut.bin")
      fs::resize_file(Fs() / "cut.bin", 1000);
  };
  EXPECT_EQ(Run("FS_TO_ZUB", "cut.bin"), 3);
  EXPECT_NE(Log().find("ended after 1000 of the 3145733 bytes"), std::string::npos) << Log();
  EXPECT_FALSE(store_->Head(kBucket, "cut.bin"));

  // Several chunks, stored with the digests of the whole, and read back
  // the same after a restart (the object file's head is written last).
  ASSERT_EQ(Run("FS_TO_ZUB", "big.bin"), 2) << Log();
  const auto meta = store_->Head(kBucket, "big.bin");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->etag.str(), internal::ZubMd5Hex(big));
  EXPECT_EQ(meta->crc64, platform::Crc64(0, big));
  runner_.reset();
  store_ = std::make_unique<internal::ZubStore>(data_.string());
  ASSERT_TRUE(store_->Open());
  const auto again = store_->Get(kBucket, "big.bin");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, big);
  EXPECT_EQ(again->first.size, big.size());
  EXPECT_EQ(again->first.etag.str(), meta->etag.str());
  EXPECT_EQ(again->first.crc64, meta->crc64);
}

// A file over 1 GiB is refused from its size alone, before any of it is read.
TEST_F(TaskRunnerTest, FsToZubRefusesAFileOverOneGibFromItsSize) {
  WriteFile(Fs() / "huge.bin", "");
  fs::resize_file(Fs() / "huge.bin", (1ull << 30) + 1);  // sparse
  bool read_started = false;
  hook_ = [&](TaskRunner::FileStage stage, const std::string&) {
    read_started |= stage == TaskRunner::FileStage::kBeforeRead;
  };
  EXPECT_EQ(Run("FS_TO_ZUB", "huge.bin"), 3);
  EXPECT_NE(Log().find("file huge.bin is larger than 1 GiB"), std::string::npos) << Log();
  EXPECT_FALSE(read_started);
}

// A symbolic link where a ZUB_TO_FS task writes its temporary file is never
// followed: the file outside stays as it was.
TEST_F(TaskRunnerTest, ZubToFsWritesThroughNoPlantedTemporaryName) {
  ASSERT_TRUE(std::holds_alternative<internal::ZubObjectMeta>(
      store_->Put(kBucket, "in/x.bin", "new", "", "", 0)));
  WriteFile(outside_ / "victim.txt", "keep");
  fs::create_directories(Fs() / "in");
  fs::create_symlink(outside_ / "victim.txt", Fs() / "in/.tmp-x.bin");
  EXPECT_EQ(Run("ZUB_TO_FS", "in/x.bin"), 2) << Log();
  EXPECT_EQ(ReadFile(outside_ / "victim.txt"), "keep");
  EXPECT_EQ(ReadFile(Fs() / "in/x.bin"), "new");
  EXPECT_TRUE(fs::is_symlink(Fs() / "in/.tmp-x.bin"));

  // Nor is a link at the object's own path or on the way to it.
  fs::create_symlink(outside_ / "victim.txt", Fs() / "in/y.bin");
  ASSERT_TRUE(std::holds_alternative<internal::ZubObjectMeta>(
      store_->Put(kBucket, "in/y.bin", "new", "", "", 0)));
  fs::create_directory_symlink(outside_, Fs() / "via");
  ASSERT_TRUE(std::holds_alternative<internal::ZubObjectMeta>(
      store_->Put(kBucket, "via/victim.txt", "new", "", "", 0)));
  EXPECT_EQ(Run("ZUB_TO_FS", "in/y.bin"), 3);
  EXPECT_EQ(Run("ZUB_TO_FS", "via"), 3);
  EXPECT_EQ(ReadFile(outside_ / "victim.txt"), "keep");
}

// A task's reason reaches the emulator's log with its control characters
// escaped, so a hostile list URL cannot write lines of its own there.
TEST_F(TaskRunnerTest, ReasonsReachTheLogWithoutControlCharacters) {
  EXPECT_EQ(Run(json{{"TaskType", "FS_TO_ZUB"},
                     {"Bucket", kBucket},
                     {"FileSystemId", "fs-1"},
                     {"TextLocation", "http://a\r\nforged line\x1b[2J.localhost/list"}}),
            3);
  const std::string log = Log();
  EXPECT_NE(log.find("http://a\\x0d\\x0aforged line\\x1b[2J.localhost/list"), std::string::npos)
      << log;
  EXPECT_EQ(log.find_first_of("\r\x1b"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// ---------------------------------------------------------------- through the cloud API

// An emulator with a data directory, file system "fs-1" and bucket kBucket in
// the default region; a test server of our own serves file lists.
class DataFlowTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.data_dir = (dir_ / "data").string();
    emu_ = std::make_unique<Emulator>(options);
    ASSERT_TRUE(emu_->Start());
    ASSERT_TRUE(emu_->CreateBucket(kBucket));
    ASSERT_TRUE(emu_->CreateBucket("east-1250000000", false, "ap-east"));
    ASSERT_TRUE(emu_->CreateFileSystem("fs-1"));
    ASSERT_TRUE(emu_->CreateFileSystem("fs-2"));
  }

  // The "Response" member of the reply to `action`, sent for `region`.
  json Call(const std::string& action, const json& body,
            const std::string& region = std::string(kZubDefaultRegion)) {
    testing::ApiRequest r;
    r.host = emu_->endpoint();
    r.action = action;
    r.body = body.dump();
    if (!region.empty()) r.extra_headers.push_back({"X-QX-Region", region});
    const auto reply = testing::ParseReply(testing::Exchange(emu_->port(), r.Build()).bytes);
    if (!reply) return json::object();
    return json::parse(reply->body, nullptr, false).value("Response", json::object());
  }
  static std::string ErrorOf(const json& response) {
    return response.contains("Error")
               ? response["Error"].value("Code", "") + ": " + response["Error"].value("Message", "")
               : "";
  }
  // Creates the task and waits for its end: its final status, -1 when it was
  // refused or did not end.
  std::int64_t RunTask(const json& params) {
    const json created = Call("CreateDataRepositoryTask", params);
    if (!created.contains("TaskId")) {
      ADD_FAILURE() << created.dump();
      return -1;
    }
    const auto step = emu_->WaitTask(created["TaskId"], 60s);
    return step ? step->status : -1;
  }
  json ListTask(const std::string& url) {
    return {{"TaskType", "FS_TO_ZUB"},
            {"Bucket", kBucket},
            {"FileSystemId", "fs-1"},
            {"TextLocation", url}};
  }
  fs::path Fs() const { return emu_->FileSystemDir("fs-1"); }

  testing_support::TempDir dir_{"kavrel-dataflow"};
  std::unique_ptr<Emulator> emu_;
};

TEST_F(DataFlowTaskTest, CreationRefusesWhatTheServiceWouldRefuse) {
  const json good = {
      {"TaskType", "FS_TO_ZUB"}, {"Bucket", kBucket}, {"FileSystemId", "fs-1"}, {"TaskPath", "a"}};
  struct Case {
    const char* name;
    json change;
    std::string region = std::string(kZubDefaultRegion);
    std::string error;
  } cases[] = {
      {.name = "lower-case type",
       .change = {{"TaskType", "fs_to_zub"}},
       .error = "InvalidParameterValue.TaskType: The task type fs_to_zub is not supported; use "
                "FS_TO_ZUB or "
                "ZUB_TO_FS."},
      {.name = "no type",
       .change = {{"TaskType", ""}},
       .error = "InvalidParameterValue.TaskType: The task type  is not supported; use FS_TO_ZUB or "
                "ZUB_TO_FS."},
      {.name = "no such bucket",
       .change = {{"Bucket", "none-1250000000"}},
       .error =
           "ResourceNotFound.BucketNotFound: The bucket none-1250000000 does not exist in region "
           "ap-guangzhou."},
      {.name = "bucket of another region",
       .change = {{"Bucket", "east-1250000000"}},
       .error =
           "ResourceNotFound.BucketNotFound: The bucket east-1250000000 does not exist in region "
           "ap-guangzhou."},
      {.name = "another region",
       .change = json::object(),
       .region = "ap-east",
       .error = "ResourceNotFound.BucketNotFound: The bucket data-1250000000 does not exist in "
                "region ap-east."},
      {.name = "no such file system",
       .change = {{"FileSystemId", "fs-9"}},
       .error = "ResourceNotFound.FileSystemNotFound: The file system fs-9 does not exist."},
      {.name = "a bucket is no file system",
       .change = {{"FileSystemId", kBucket}},
       .error = std::string("ResourceNotFound.FileSystemNotFound: The file system ") + kBucket +
                " does not exist."},
      {.name = "bucket of its own region",
       .change = {{"Bucket", "east-1250000000"}},
       .region = "ap-east",
       .error = ""},
      {.name = "accepted",
       .change = json::object(),
       .region = std::string(kZubDefaultRegion),
       .error = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json params = good;
    params.update(c.change);
    const json reply = Call("CreateDataRepositoryTask", params, c.region);
    EXPECT_EQ(ErrorOf(reply), c.error) << reply.dump();
    EXPECT_EQ(reply.contains("TaskId"), c.error.empty());
  }
  EXPECT_EQ(emu_->CreatedTasks().size(), 2u);
}

TEST_F(DataFlowTaskTest, StatusQueriesNameAnExistingFileSystemOfTheTask) {
  const json created =
      Call("CreateDataRepositoryTask",
           {{"TaskType", "FS_TO_ZUB"}, {"Bucket", kBucket}, {"FileSystemId", "fs-1"}});
  const std::string id = created.value("TaskId", "");
  ASSERT_FALSE(id.empty()) << created.dump();
  EXPECT_EQ(
      ErrorOf(Call("DescribeDataRepositoryTaskStatus", {{"TaskId", id}, {"FileSystemId", "fs-9"}})),
      "ResourceNotFound.FileSystemNotFound: The file system fs-9 does not exist.");
  EXPECT_EQ(
      ErrorOf(Call("DescribeDataRepositoryTaskStatus", {{"TaskId", id}, {"FileSystemId", "fs-2"}})),
      "ResourceNotFound.TaskNotFound: The task " + id + " does not exist in file system fs-2.");
  EXPECT_EQ(
      ErrorOf(Call("DescribeDataRepositoryTaskStatus", {{"TaskId", id}, {"FileSystemId", "fs-1"}})),
      "");
}

TEST_F(DataFlowTaskTest, BucketsKeepTheirRegionAcrossARestart) {
  emu_.reset();
  Options options;
  options.data_dir = (dir_ / "data").string();
  emu_ = std::make_unique<Emulator>(options);
  ASSERT_TRUE(emu_->Start());
  const json task = {
      {"TaskType", "ZUB_TO_FS"}, {"Bucket", "east-1250000000"}, {"FileSystemId", "fs-1"}};
  EXPECT_EQ(ErrorOf(Call("CreateDataRepositoryTask", task, "ap-guangzhou")),
            "ResourceNotFound.BucketNotFound: The bucket east-1250000000 does not exist in region "
            "ap-guangzhou.");
  EXPECT_TRUE(Call("CreateDataRepositoryTask", task, "ap-east").contains("TaskId"));
}

// The host of a list URL is judged once the URL is parsed, so a fragment, a
// port with letters or an injected header cannot pass a name check. The
// list server here would serve the list if it were reached.
TEST_F(DataFlowTaskTest, FileListsComeOnlyFromLoopbackUrls) {
  WriteFile(Fs() / "a.txt", "a");
  platform::testing::TestServer lists([](const platform::testing::SeenRequest&) {
    return platform::testing::MakeReply(200, "a.txt\n");
  });
  const std::string port = std::to_string(lists.port());
  for (const std::string& url : {"http://evil.example#.localhost:" + port + "/list",
                                 "http://a.localhost:" + port + "abc/list",
                                 "http://a\r\nX-Injected: yes\r\nZ: z.localhost:" + port + "/list",
                                 "http://a.localhost:" + port + "/list\r\nX-Injected: yes"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(RunTask(ListTask(url)), 3);
  }
  EXPECT_EQ(lists.requests().size(), 0u);
  EXPECT_FALSE(emu_->HeadObject(kBucket, "a.txt"));

  EXPECT_EQ(RunTask(ListTask("http://lists.localhost:" + port + "/my list")), 2);
  ASSERT_EQ(lists.requests().size(), 1u);
  EXPECT_EQ(lists.requests()[0].target, "/my%20list");
  EXPECT_EQ(lists.requests()[0].Header("Host"), "lists.localhost:" + port);
  EXPECT_EQ(emu_->GetObject(kBucket, "a.txt"), "a");
}

// A list as large as a client stages in parts is read as it streams in; a
// line no path can be as long as fails the task.
TEST_F(DataFlowTaskTest, LargeFileListsStreamAndLinesAreBounded) {
  WriteFile(Fs() / "a.txt", "a");
  WriteFile(Fs() / "b.txt", "b");
  std::string body = "a.txt\n" + std::string(17u << 20, '\n') + "b.txt";  // no final newline
  platform::testing::TestServer lists([&](const platform::testing::SeenRequest& r) {
    return platform::testing::MakeReply(200,
                                        r.target == "/long" ? std::string(5000, 'x') + "\n" : body);
  });
  EXPECT_EQ(RunTask(ListTask(lists.url("/big"))), 2);
  EXPECT_EQ(emu_->GetObject(kBucket, "a.txt"), "a");
  EXPECT_EQ(emu_->GetObject(kBucket, "b.txt"), "b");
  EXPECT_EQ(RunTask(ListTask(lists.url("/long"))), 3);
}

}  // namespace
}  // namespace kavrel::emulator
