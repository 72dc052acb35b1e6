// Data-flow tasks against an emulator with a data directory: the built CLI
// creates the task and waits; the data really moves between the file
// system's directory and the bucket.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "e2e/run_cli.h"
#include "emulator/emulator.h"

namespace kavrel::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBucket = "move-1250000000";
constexpr const char* kFs = "kfs-move";
// Buckets created without a region are expected here, so commands must name this region to find
// them.
const std::string kRegion(emulator::kZubDefaultRegion);

// Each test works on a data directory inside its sandbox. The emulator is held by pointer so that
// a test can destroy it and start another on the same directory. box_ is declared before emu_, so
// the emulator is destroyed first, while its directory still exists.
class DataFlowMoveE2E : public ::testing::Test {
 protected:
  void SetUp() override { StartEmulator(true); }

  // With fresh false, the bucket and file system must already be in the data directory. The config
  // is rewritten on every start because its contents come from the running emulator.
  void StartEmulator(bool fresh) {
    emulator::Options options;
    options.data_dir = (box_.work() / "emu-data").string();
    emu_ = std::make_unique<emulator::Emulator>(options);
    ASSERT_TRUE(emu_->Start().ok());
    if (fresh) {
      ASSERT_TRUE(emu_->CreateBucket(kBucket).ok());
      ASSERT_TRUE(emu_->CreateFileSystem(kFs).ok());
    }
    config_ = box_.Write(box_.work() / "cfg.yaml", emu_->CliConfigYaml());
  }

  // The directory on disk behind the file system; tests put files in and look for results there
  // directly, without going through the CLI.
  fs::path FsDir() const { return emu_->FileSystemDir(kFs); }
  void WriteFsFile(const std::string& rel, const std::string& data) const {
    box_.Write(FsDir() / rel, data);
  }

  // list is the content of the file list, not a path; an empty task_path or list leaves its flags
  // out. The list is local, so the program has to stage it in the bucket first, and the two
  // environment variables point that upload at the emulator's storage endpoint. --file-list-region
  // is not passed.
  CliResult Move(const std::string& type, const std::string& task_path, const std::string& list = "") {
    std::vector<std::string> args{"data_flow", "createAndWaitFinish", "--task-type", type,
                                  "--bucket", kBucket, "--region", kRegion, "--filesystem-id", kFs,
                                  "--task-name", "t", "-c", config_.string()};
    if (!task_path.empty()) args.insert(args.end(), {"--task-path", task_path});
    if (!list.empty()) {
      box_.Write(box_.work() / "list.txt", list);
      args.insert(args.end(), {"--file-list", "./list.txt", "--file-list-bucket", kBucket});
    }
    return box_.Run(args, "", {{"KAVREL_ZUB_DOMAIN", emu_->zub_domain()}, {"KAVREL_ZUB_SCHEME", "http"}});
  }

  Sandbox box_;
  std::unique_ptr<emulator::Emulator> emu_;
  fs::path config_;
};

TEST_F(DataFlowMoveE2E, FsToZubCopiesTheTaskPathOrOnlyTheListedFiles) {
  WriteFsFile("a/one.txt", "one");
  WriteFsFile("a/sub/two.txt", "two!");
  WriteFsFile("b/three.txt", "three");

  // A directory is copied with its subdirectories, and the object keys keep the path from the file
  // system's root, including the leading a/.
  auto r = Move("FS_TO_ZUB", "a");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Two files, with "one" and "two!" adding up to 3 + 4 = 7 bytes.
  EXPECT_NE(r.out.find("[status: 数据流通任务状态为 2, 已完成], [finishedFileNumber: 2], [finishedFileCapacity: 7]"),
            std::string::npos) << r.out;
  EXPECT_EQ(emu_->GetObject(kBucket, "a/one.txt"), "one");
  EXPECT_EQ(emu_->GetObject(kBucket, "a/sub/two.txt"), "two!");
  EXPECT_FALSE(emu_->GetObject(kBucket, "b/three.txt"));

  // The CRLF ending must not become part of the name, and the blank line must not count as an
  // entry. With no task path, the listed name starts at the root.
  r = Move("FS_TO_ZUB", "", "b/three.txt\r\n\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(emu_->GetObject(kBucket, "b/three.txt"), "three");
}

TEST_F(DataFlowMoveE2E, ZubToFsCopiesObjectsOrOnlyTheListedOnes) {
  ASSERT_TRUE(emu_->PutObject(kBucket, "in/x.bin", "xx").ok());
  ASSERT_TRUE(emu_->PutObject(kBucket, "in/deep/y.bin", "yyy").ok());
  ASSERT_TRUE(emu_->PutObject(kBucket, "other/z.bin", "z").ok());

  // The task path selects objects by the start of their key, but the whole key is kept as the
  // path, so files land under in/ and not at the root.
  auto r = Move("ZUB_TO_FS", "in/");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Sandbox::Read(FsDir() / "in/x.bin"), "xx");
  EXPECT_EQ(Sandbox::Read(FsDir() / "in/deep/y.bin"), "yyy");
  EXPECT_FALSE(fs::exists(FsDir() / "other"));

  // With a task path, listed names are relative to it: other plus z.bin names the object
  // other/z.bin.
  r = Move("ZUB_TO_FS", "other", "z.bin\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Sandbox::Read(FsDir() / "other/z.bin"), "z");
}

TEST_F(DataFlowMoveE2E, PathsThatLeaveTheirRootOrDoNotExistFailTheTask) {
  WriteFsFile("ok.txt", "ok");
  box_.Write(box_.work() / "secret.txt", "outside");
  // The link leads from inside the file system to the directory holding secret.txt, so
  // link/secret.txt names a file that exists; that case can't fail merely because the file is
  // missing.
  fs::create_symlink(box_.work(), FsDir() / "link");
  struct Case {
    std::string type, task_path, list;
  } cases[] = {
      {.type = "FS_TO_ZUB", .task_path = "../", .list = ""},
      {.type = "FS_TO_ZUB", .task_path = "", .list = "../secret.txt\n"},
      {.type = "FS_TO_ZUB", .task_path = "", .list = "/etc/passwd\n"},
      {.type = "FS_TO_ZUB", .task_path = "link", .list = ""},
      {.type = "FS_TO_ZUB", .task_path = "", .list = "link/secret.txt\n"},
      {.type = "FS_TO_ZUB", .task_path = "missing", .list = ""},
      {.type = "ZUB_TO_FS", .task_path = "nothing-here", .list = ""},
  };
  // These tasks are created and then end in state 3, unlike the refusals at creation in the next
  // test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.task_path + " " + c.list);
    auto r = Move(c.type, c.task_path, c.list);
    EXPECT_NE(r.out.find("数据流通任务状态为 3, 任务失败"), std::string::npos) << r.out << r.err;
  }
  // A failed task must not have copied anything on the way. ok.txt lies inside the root, so its
  // absence shows that "../" was not quietly cut back to the root and copied.
  EXPECT_FALSE(emu_->GetObject(kBucket, "secret.txt"));
  EXPECT_FALSE(emu_->GetObject(kBucket, "link/secret.txt"));
  EXPECT_FALSE(emu_->GetObject(kBucket, "ok.txt"));
}

// What the service would refuse is refused at creation, and the CLI shows it
// as it shows every service error.
TEST_F(DataFlowMoveE2E, TasksTheServiceWouldRefuseAreNotCreated) {
  // The bucket exists, but in another region than the one the command names, so the lookup has to
  // match both name and region.
  ASSERT_TRUE(emu_->CreateBucket("east-1250000000", false, "ap-east").ok());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {.args = {"--task-type", "fs_to_zub", "--bucket", kBucket, "--region", kRegion,
                "--filesystem-id", kFs},
       .error =
           "Code=InvalidParameterValue.TaskType, Message=The task type fs_to_zub is not supported; "
           "use FS_TO_ZUB or ZUB_TO_FS., RequestId="},
      {.args = {"--task-type", "FS_TO_ZUB", "--bucket", "east-1250000000", "--region", kRegion,
                "--filesystem-id", kFs},
       .error = "Code=ResourceNotFound.BucketNotFound, Message=The bucket east-1250000000 does not "
                "exist "
                "in region " +
                kRegion + "., RequestId="},
      {.args = {"--task-type", "FS_TO_ZUB", "--bucket", kBucket, "--region", kRegion,
                "--filesystem-id", "kfs-none"},
       .error =
           "Code=ResourceNotFound.FileSystemNotFound, Message=The file system kfs-none does not "
           "exist., RequestId="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args{"data_flow", "createAndWaitFinish", "--task-name", "t",
                                  "-c",        config_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = box_.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    // The expected text stops at RequestId= because the id after it differs from run to run.
    EXPECT_EQ(r.out.rfind("[NorvaleCloudSDKError] " + c.error, 0), 0u) << r.out << r.err;
  }
  EXPECT_TRUE(emu_->CreatedTasks().empty());

  // No task exists at this point, yet the error names the file system, so that is checked ahead of
  // the task id.
  const auto r = box_.Run({"data_flow", "taskstatus", "--region", kRegion, "--task-id",
                           "task-00000001", "--filesystem-id", "kfs-none", "-c", config_.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind(
                "[NorvaleCloudSDKError] Code=ResourceNotFound.FileSystemNotFound, Message=The file "
                "system kfs-none does not exist., RequestId=",
                0),
            0u)
      << r.out << r.err;
}

TEST_F(DataFlowMoveE2E, BucketsObjectsAndTasksSurviveARestart) {
  WriteFsFile("keep.txt", "kept");
  auto r = Move("FS_TO_ZUB", "keep.txt");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The first emulator is stopped and destroyed before the next one opens the same data directory,
  // so the two never use it at once.
  emu_->Stop();
  emu_.reset();
  // Passing false matters: recreating the bucket and file system here would no longer show that
  // they were loaded from disk.
  StartEmulator(false);
  EXPECT_EQ(emu_->GetObject(kBucket, "keep.txt"), "kept");
  // Asks the new emulator about the task finished under the old one; its counts, one file and the
  // 4 bytes of "kept", must have been saved too.
  r = box_.Run({"data_flow", "taskstatus", "--region", kRegion, "--task-id", "task-00000001",
                "--filesystem-id", kFs, "-c", config_.string()});
  EXPECT_NE(r.out.find("[status: 数据流通任务状态为 2, 已完成], [finishedFileNumber: 1], [finishedFileCapacity: 4]"),
            std::string::npos) << r.out << r.err;
  // New tasks do not reuse the ids of saved ones.
  r = Move("FS_TO_ZUB", "keep.txt");
  // The numbering goes on from the saved task: 00000001 is taken, so the next is 00000002.
  EXPECT_NE(r.out.find("task-00000002"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kavrel::e2e
