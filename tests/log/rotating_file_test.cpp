/*
 * Exercises RotatingFile against real files in a temporary directory: creation, appending,
 * rotation, pruning and failure messages. Writers made by Open() share the fixture's ManualClock,
 * which no test advances, so backup names can be written out exactly. Opening touches no disk
 * until the first Write, so tests seed the directory before that call. Pruning tests wait for the
 * clean-up before they list the directory. The last test goes through InitFileLog and makes its
 * own directory.
 */
#include "log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/config.h"
#include "log/test_util.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace kavrel::log {
namespace {

using testing::ManualClock;

// A path that can't be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates what is there and reports no failure, so the parent directory must exist first.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The permission checks compare exact modes, so the umask is pinned: under 077, a file created
    // with 0644 would come out as 0600. It is process-wide state, hence the restore in TearDown.
    old_umask_ = ::umask(022);
    dir_ = fs::temp_directory_path() /
           ("kavrel-rotate-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::umask(old_umask_);
  }

  std::unique_ptr<RotatingFile> Open(int64_t max_bytes, int max_backups = 0, int max_age_days = 0) {
    RotatingFileOptions o;
    o.filename = (dir_ / "logs" / "app.log").string();
    o.max_bytes = max_bytes;
    o.max_backups = max_backups;
    o.max_age_days = max_age_days;
    o.clock = clock_;
    return std::make_unique<RotatingFile>(o);
  }

  fs::path logs() const { return dir_ / "logs"; }

  // Directory iteration has no fixed order, so the names are sorted for ElementsAre. '-' sorts
  // before '.', which puts the backups ahead of app.log. Throws if logs() does not exist.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(logs()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(RotatingFileTest, CreatesDirectoryAndFileOnFirstWrite) {
  auto f = Open(100);
  EXPECT_FALSE(fs::exists(logs()));
  ASSERT_TRUE(f->Write("one\n").ok());
  EXPECT_EQ(ReadFile(logs() / "app.log"), "one\n");
  EXPECT_EQ(fs::status(logs()).permissions(), fs::perms(0744));
  EXPECT_EQ(fs::status(logs() / "app.log").permissions(), fs::perms(0644));
}

TEST_F(RotatingFileTest, RotatesWhenAWriteWouldPassTheLimit) {
  auto f = Open(100);
  const std::string line(40, 'a');
  ASSERT_TRUE(f->Write(line).ok());
  ASSERT_TRUE(f->Write(line).ok());
  // A mode other than the default 0644 shows that the file made by the rotation takes over the
  // mode of the one it replaces.
  fs::permissions(logs() / "app.log", fs::perms(0600));
  ASSERT_TRUE(f->Write("third").ok());  // 80 + 5 fits: no rotation yet
  ASSERT_TRUE(f->Write(line).ok());     // 85 + 40 does not
  // The backup is named with the local time of the rotation (UTC+8 here).
  EXPECT_THAT(Names(), ElementsAre("app-2023-03-01T10-20-30.456.log", "app.log"));
  EXPECT_EQ(ReadFile(logs() / "app-2023-03-01T10-20-30.456.log"), line + line + "third");
  EXPECT_EQ(ReadFile(logs() / "app.log"), line);
  EXPECT_EQ(fs::status(logs() / "app.log").permissions(), fs::perms(0600));
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedOrRotatedAtFirstOpening) {
  fs::create_directories(logs());
  WriteFile(logs() / "app.log", std::string(50, 'x'));
  {
    // 50 + 10 stays under 100, so the old content is kept. The block ends this writer before the
    // next one opens the same path.
    auto f = Open(100);
    ASSERT_TRUE(f->Write(std::string(10, 'y')).ok());
    EXPECT_EQ(ReadFile(logs() / "app.log"), std::string(50, 'x') + std::string(10, 'y'));
  }
  // The new writer counts the 60 bytes already on disk. At a first opening, a total equal to the
  // limit rotates.
  auto f = Open(100);
  ASSERT_TRUE(f->Write(std::string(40, 'z')).ok());  // 60 + 40 reaches the limit
  EXPECT_EQ(ReadFile(logs() / "app.log"), std::string(40, 'z'));
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(RotatingFileTest, RefusesARecordLargerThanTheLimit) {
  auto f = Open(100);
  auto st = f->Write(std::string(150, 'a'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "write length 150 exceeds maximum file size 100");
}

TEST_F(RotatingFileTest, RotationsInTheSameMillisecondKeepEveryBackup) {
  auto f = Open(10);
  // The first write fills app.log and the other three rotate. The clock stands at .456, so a taken
  // name moves on by a millisecond, to .457 and then .458.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f->Write("0123456789").ok());
  EXPECT_THAT(Names(),
              ElementsAre("app-2023-03-01T10-20-30.456.log", "app-2023-03-01T10-20-30.457.log",
                          "app-2023-03-01T10-20-30.458.log", "app.log"));
}

TEST_F(RotatingFileTest, CleanUpKeepsTheNewestBackupsAndLeavesOtherFiles) {
  fs::create_directories(logs());
  // Five old backups and the one from the rotation make six; keeping three leaves March 1,
  // February 24 and February 23.
  for (int day = 20; day <= 24; ++day) {
    WriteFile(logs() / ("app-2023-02-" + std::to_string(day) + "T00-00-00.000.log"), "old");
  }
  WriteFile(logs() / "notes.txt", "keep");
  // Has the prefix and extension of a backup but no timestamp, so it is neither counted nor
  // deleted.
  WriteFile(logs() / "app-garbage.log", "keep");
  auto f = Open(10, /*max_backups=*/3);
  ASSERT_TRUE(f->Write("0123456789").ok());
  ASSERT_TRUE(f->Write("0123456789").ok());  // rotates
  f->WaitForCleanup();
  EXPECT_THAT(
      Names(),
      ElementsAre("app-2023-02-23T00-00-00.000.log", "app-2023-02-24T00-00-00.000.log",
                  "app-2023-03-01T10-20-30.456.log", "app-garbage.log", "app.log", "notes.txt"));
}

TEST_F(RotatingFileTest, CleanUpDeletesBackupsOlderThanMaxAge) {
  fs::create_directories(logs());
  WriteFile(logs() / "app-2023-02-21T10-20-30.456.log", "8 days");
  WriteFile(logs() / "app-2023-02-23T10-20-30.456.log", "6 days");
  // The clock reads March 1, so the seven-day cutoff falls between the two files. The backup limit
  // is far too high to delete anything here.
  auto f = Open(100, /*max_backups=*/100, /*max_age_days=*/7);
  ASSERT_TRUE(f->Write("x").ok());  // the first opening cleans up once
  f->WaitForCleanup();
  EXPECT_THAT(Names(), ElementsAre("app-2023-02-23T10-20-30.456.log", "app.log"));
}

TEST_F(RotatingFileTest, FailuresNameWhatWentWrong) {
  fs::create_directories(dir_);
  // A dangling link where the directory should be: the file is simply absent,
  // but no directory can be made there.
  fs::create_symlink(dir_ / "nowhere" / "deeper", logs());
  auto f = Open(100);
  auto st = f->Write("x");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("can't make directories for new logfile: "));

  fs::remove(logs());
  // With a regular file as the parent, looking up app.log fails with "not a directory" instead of
  // "not found", so the error comes before any attempt to create directories.
  WriteFile(logs(), "a file where the directory should be");
  st = f->Write("x");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("error getting log file info: "));

  // The writer tries again on the next record once the path is usable.
  fs::remove(logs());
  EXPECT_TRUE(f->Write("x").ok());
  EXPECT_EQ(ReadFile(logs() / "app.log"), "x");
}

TEST(InitFileLog, RefusesADirectoryAndDefaultsTheSize) {
  const fs::path dir =
      fs::temp_directory_path() / ("kavrel-initfile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  FileLogConfig cfg;
  cfg.filename = dir.string();
  auto bad = InitFileLog(cfg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "can't use directory as log file name");

  cfg.filename = (dir / "x.log").string();
  auto good = InitFileLog(cfg);
  ASSERT_TRUE(good.ok());
  // The test never sets max_size, yet it reads 300, which the options carry as 300 * 1024 * 1024 =
  // 314572800 bytes.
  EXPECT_EQ(cfg.max_size, 300);
  EXPECT_EQ((*good)->options().max_bytes, 300LL * 1024 * 1024);
  EXPECT_FALSE(fs::exists(dir / "x.log"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavrel::log
