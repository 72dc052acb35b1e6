#include "config/internal/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavrel::config {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is a special file";
}

// Runs a step unless the test hook fails it; returns 0 or the errno.
template <class F>
int Step(const WriteFault& fault, WriteStep step, F&& action) {
  if (fault) {
    if (int injected = fault(step); injected != 0) return injected;
  }
  return action();
}

}  // namespace

Result<std::string> ResolveLinkTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;  // a new file (or a dangling link's target)
      return SysError("stat", current, errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return SysError("readlink", current, errno);
    target.resize(static_cast<std::size_t>(n));
    if (target.empty() || target.front() != '/') target = DirOf(current) + "/" + target;
    current = target;
  }
  return SysError("open", path, ELOOP);
}

namespace {

// Writes all of `content` to `fd`; 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Flushes a directory's entries to stable storage; 0 or an errno value.
int SyncDirectory(const std::string& dir) {
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  const int rc = fsync(dfd) != 0 ? errno : 0;
  close(dfd);
  return rc;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view content, const WriteFault& fault) {
  KAVREL_ASSIGN_OR_RETURN(const std::string target, ResolveLinkTarget(path));

  mode_t mode = 0600;
  struct stat existing {};
  const bool exists = stat(target.c_str(), &existing) == 0;
  // Only a regular file is replaced: renaming over a device, a FIFO or a
  // socket would swap out a system node for a plain file, and a directory is
  // never a configuration file.
  if (exists && !S_ISREG(existing.st_mode)) {
    return Error(fmt::format("open {}: {}, not a regular file", target, KindOf(existing.st_mode)));
  }
  if (exists) mode = existing.st_mode & 07777;

  std::string temp = DirOf(target) + "/." + BaseOf(target) + ".tmp-XXXXXX";
  int fd = -1;
  if (int err = Step(fault, WriteStep::kCreate,
                     [&] {
                       fd = mkstemp(temp.data());
                       return fd < 0 ? errno : 0;
                     });
      err != 0) {
    return SysError("open", target, err);
  }

  // From here on, every failure removes the temporary file.
  auto fail = [&](std::string_view op, int err) -> Status {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return SysError(op, target, err);
  };

  if (exists && (existing.st_uid != geteuid() || existing.st_gid != getegid())) {
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      // Only a privileged user can hand the file back to its owner; otherwise
      // the new file is ours, which is all an unprivileged writer can do.
    }
  }
  if (fchmod(fd, mode) != 0) return fail("chmod", errno);

  if (int err = Step(fault, WriteStep::kWrite, [&] { return WriteAll(fd, content); }); err != 0) {
    return fail("write", err);
  }
  if (int err = Step(fault, WriteStep::kSync, [&] { return fsync(fd) != 0 ? errno : 0; });
      err != 0) {
    return fail("sync", err);
  }
  if (close(fd) != 0) {
    fd = -1;
    return fail("close", errno);
  }
  fd = -1;
  if (int err = Step(fault, WriteStep::kRename,
                     [&] { return rename(temp.c_str(), target.c_str()) != 0 ? errno : 0; });
      err != 0) {
    return fail("rename", err);
  }

  // The new content is in place; make the rename itself durable.
  const std::string dir = DirOf(target);
  if (int err = Step(fault, WriteStep::kSyncDir, [&] { return SyncDirectory(dir); }); err != 0) {
    return SysError("sync", target, err);
  }
  return Status::Ok();
}

}  // namespace kavrel::config
