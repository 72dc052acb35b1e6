/*
 * Exercises the replacement of a file as a whole, on real files in a temporary directory. Besides
 * the returned status, the tests look at what is on disk afterwards: content, permission bits,
 * links and the list of directory entries. Failures that are hard to provoke are injected through
 * an optional callback that is given the current step and returns an errno value, or 0 to let the
 * step go ahead.
 */
#include "config/internal/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kavrel::config {
namespace {

namespace fs = std::filesystem;
using platform::Status;

class AtomicFileTest : public testing::Test {
 protected:
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before a test goes on to use it.
  static void Put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
  // Every entry of the directory, so leftovers of a failed write show up.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::TempDir tmp_{"kavrel-atomic"};
  // Must stay below tmp_: members are initialized in the order of declaration, and this one reads
  // tmp_.
  const fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFileTest, NewFileIsPrivate) {
  const fs::path p = dir_ / "new.yaml";
  ASSERT_TRUE(WriteFileAtomic(p, "a: 1\n").ok());
  EXPECT_EQ(Read(p), "a: 1\n");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"new.yaml"});
}

TEST_F(AtomicFileTest, ExistingFileKeepsItsPermissionBits) {
  const fs::path p = dir_ / "c.yaml";
  // The old text is longer than the new one, so a tail left over from it would show up in the
  // comparison.
  Put(p, "old content that is longer\n");
  // Differs from the 0600 of a new file, so the check below passes only if the bits come from the
  // old file.
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "new\n").ok());
  EXPECT_EQ(Read(p), "new\n");
  EXPECT_EQ(Mode(p), 0640u);
}

TEST_F(AtomicFileTest, SymbolicLinksAreFollowedAndKept) {
  fs::create_directory(dir_ / "real");
  const fs::path target = dir_ / "real" / "c.yaml";
  Put(target, "old\n");
  ASSERT_EQ(chmod(target.c_str(), 0604), 0);
  fs::create_symlink("real/c.yaml", dir_ / "rel-link");      // relative to the link
  fs::create_symlink(dir_ / "rel-link", dir_ / "abs-link");  // a chain
  // The path leads from abs-link to rel-link to real/c.yaml. The write has to land at the end of
  // the chain; renaming a new file over abs-link would turn the link itself into a regular file.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "abs-link", "new\n").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "abs-link"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "rel-link"));
  EXPECT_EQ(Read(target), "new\n");
  EXPECT_EQ(Mode(target), 0604u);
  EXPECT_EQ(fs::read_symlink(dir_ / "rel-link"), "real/c.yaml");
  // One entry means that no temporary file stayed beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator{}), 1);

  // A dangling link creates its target.
  fs::create_symlink("made.yaml", dir_ / "dangling");
  ASSERT_TRUE(WriteFileAtomic(dir_ / "dangling", "x\n").ok());
  EXPECT_EQ(Read(dir_ / "made.yaml"), "x\n");
  EXPECT_EQ(Mode(dir_ / "made.yaml"), 0600u);
}

TEST_F(AtomicFileTest, LinkLoopFails) {
  fs::create_symlink("b", dir_ / "a");
  fs::create_symlink("a", dir_ / "b");
  // Each link points to the other, so resolving never reaches a file and has to end in an error.
  Status s = WriteFileAtomic(dir_ / "a", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("Too many levels of symbolic links"), std::string::npos)
      << s.error().Message();
}

// A failure at any step leaves the old content in place and no temporary file.
TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFile) {
  const fs::path p = dir_ / "c.yaml";
  struct Case {
    WriteStep step;
    int err;
    std::string message;
  } cases[] = {
      {WriteStep::kCreate, EMFILE, "open " + p.string() + ": Too many open files"},
      {WriteStep::kWrite, ENOSPC, "write " + p.string() + ": No space left on device"},
      {WriteStep::kSync, EIO, "sync " + p.string() + ": Input/output error"},
      {WriteStep::kRename, EXDEV, "rename " + p.string() + ": Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    Put(p, "precious\n");
    Status s = WriteFileAtomic(p, "replacement\n",
                               [&](WriteStep step) { return step == c.step ? c.err : 0; });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.message);
    EXPECT_EQ(Read(p), "precious\n");
    EXPECT_EQ(Entries(), std::vector<std::string>{"c.yaml"});
  }
}

// By the time the directory is flushed the rename has happened, so the new content is in place
// although the call reports an error. A caller can't take a failure to mean that the old file is
// still there.
TEST_F(AtomicFileTest, FailedDirectoryFlushIsReportedAfterTheSwap) {
  const fs::path p = dir_ / "c.yaml";
  Put(p, "old\n");
  Status s = WriteFileAtomic(p, "new\n",
                             [](WriteStep step) { return step == WriteStep::kSyncDir ? EIO : 0; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "sync " + p.string() + ": Input/output error");
  EXPECT_EQ(Read(p), "new\n");
}

TEST_F(AtomicFileTest, OnlyRegularFilesAreReplaced) {
  const fs::path dir = dir_ / "dir.yaml";
  fs::create_directory(dir);
  Put(dir / "inner", "keep\n");
  const fs::path fifo = dir_ / "fifo.yaml";
  // Opening a FIFO can block until another process opens the other end, so the kind of file has to
  // be found out without waiting.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sock = dir_ / "sock.yaml";
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array and strcpy also writes the closing zero byte, so the length must
    // stay below its size. A long temporary path fails the test here instead of overrunning the
    // array.
    ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing the descriptor leaves the name made by bind in the file system, and that name is
    // what the case below needs.
    close(fd);
  }
  // Reached through a symbolic link, the FIFO is still refused by its own path.
  const fs::path link = dir_ / "link.yaml";
  fs::create_symlink(fifo, link);

  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {dir, "open " + dir.string() + ": is a directory, not a regular file"},
      {fifo, "open " + fifo.string() + ": is a FIFO, not a regular file"},
      {sock, "open " + sock.string() + ": is a socket, not a regular file"},
      {link, "open " + fifo.string() + ": is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    Status s = WriteFileAtomic(c.path, "x\n");
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error().Message(), c.message);
  }
  EXPECT_EQ(Read(dir / "inner"), "keep\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_socket(sock));
  // Nothing else was left behind, not even a temporary file.
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"dir.yaml", "fifo.yaml", "link.yaml", "sock.yaml"}));
}

TEST_F(AtomicFileTest, MissingDirectoryIsNotCreated) {
  const fs::path p = dir_ / "no" / "such" / "c.yaml";
  Status s = WriteFileAtomic(p, "x\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "open " + p.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "no"));

  // A file where the directory should be.
  Put(dir_ / "file", "f");
  // The parent is a regular file, so the open can't succeed. Only the path is checked in the
  // message, not the reason.
  const fs::path under = dir_ / "file" / "c.yaml";
  s = WriteFileAtomic(under, "x\n");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find(under.string()), std::string::npos) << s.error().Message();
  EXPECT_EQ(Read(dir_ / "file"), "f");
}

}  // namespace
}  // namespace kavrel::config
