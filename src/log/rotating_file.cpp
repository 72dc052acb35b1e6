/*
 * Appends log bytes to one file and, when the next write would pass the size limit, renames that
 * file to a time-stamped backup and starts a new one. Writing and rotating run under mu_. Each
 * open or rotation also signals a background thread, which has its own lock mill_mu_ and deletes
 * backups beyond the count or age limit. That thread learns a backup's age from its name, so
 * BackupName and ParseBackupTime must agree on the layout. Close stops the thread before it closes
 * the file.
 */
#include "log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kavrel::log {
namespace {

// Only the length, 23 characters, is used; the digits are not interpreted.
constexpr std::string_view kBackupTimeFormat = "2006-01-02T15-04-05.000";

// "./log/app.log" gives "./log", "/app.log" gives "/" and "app.log" gives ".".
std::string Dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Base(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// prefix "<stem>-" and extension ".log" of backup names
std::pair<std::string, std::string> PrefixAndExt(const std::string& filename) {
  // "./log/app.log" gives "app-" and ".log"; a name without a dot gives an empty extension.
  std::string base = Base(filename);
  std::string ext;
  if (const auto dot = base.rfind('.'); dot != std::string::npos) {
    ext = base.substr(dot);
    base.resize(dot);
  }
  return {base + "-", ext};
}

std::string Errno(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// mkdir -p with the given permission bits.
int MakeDirs(const std::string& dir, mode_t mode) {
  // Returns 0 or an errno value. A path that exists but is no directory gives ENOTDIR.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    // Stops at each slash and at the end: "./log" tries "." and then "./log". Parents that already
    // exist report EEXIST, which is accepted.
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST also covers a dangling symlink or a file in the way.
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Parses "YYYY-MM-DDTHH-MM-SS.mmm" as a local wall-clock reading.
bool ParseBackupTime(std::string_view s, std::chrono::sys_time<std::chrono::milliseconds>* out) {
  // The exact length keeps all the fixed positions read below in bounds.
  if (s.size() != kBackupTimeFormat.size()) return false;
  auto num = [&](size_t at, size_t len, int* v) {
    *v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      *v = *v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se, ms;
  if (!num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      s[10] != 'T' || !num(11, 2, &h) || s[13] != '-' || !num(14, 2, &mi) || s[16] != '-' ||
      !num(17, 2, &se) || s[19] != '.' || !num(20, 3, &ms)) {
    return false;
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() rejects dates that don't exist, such as 02-30, so a file with such a name is never taken
  // for a backup.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return false;
  *out = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + milliseconds{ms};
  return true;
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = SystemClock();
}

RotatingFile::~RotatingFile() { Close(); }

platform::Status RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<int64_t>(bytes.size());
  // Checked before any file is opened or rotated, since no rotation could make room for such a
  // write. A length equal to the limit passes.
  if (len > options_.max_bytes) {
    return platform::Error(
        fmt::format("write length {} exceeds maximum file size {}", len, options_.max_bytes));
  }
  // The file is opened by the first write, and again after Close or a failed rotation.
  if (!fd_.valid()) {
    if (auto st = OpenExistingOrNew(bytes.size()); !st.ok()) return st;
  }
  // With a limit of 100 and 90 bytes written, 10 more still fit, while 11 rotate first.
  if (size_ + len > options_.max_bytes) {
    if (auto st = RotateLocked(); !st.ok()) return st;
  }
  // write() may take only part of the data, so the loop goes on with the rest and counts what was
  // really written, even if a later call fails.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Error(Errno("write", options_.filename, errno));
    }
    size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

platform::Status RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

// The caller must hold mu_. The old descriptor is closed first, so if OpenNew fails, fd_ stays
// invalid and the next Write tries to open the file again.
platform::Status RotatingFile::RotateLocked() {
  fd_.Reset();
  if (auto st = OpenNew(); !st.ok()) return st;
  mill();
  return {};
}

platform::Status RotatingFile::OpenExistingOrNew(size_t write_len) {
  // Also cleans up backups left by earlier runs, without waiting for a rotation.
  mill();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return platform::Error(
        fmt::format("error getting log file info: {}", Errno("stat", options_.filename, errno)));
  }
  // Stricter than the test in Write: with a limit of 100, an existing file of 90 bytes rotates
  // here for a 10-byte write.
  if (static_cast<int64_t>(st.st_size) + static_cast<int64_t>(write_len) >= options_.max_bytes) {
    return RotateLocked();
  }
  const int fd = ::open(options_.filename.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // an unusable old file is moved aside instead
  fd_.Reset(fd);
  // Counting starts from the existing size, so the limit covers bytes from earlier runs too.
  size_ = static_cast<int64_t>(st.st_size);
  return {};
}

// The caller must hold mu_. An existing file is renamed before the new one is created, because
// O_TRUNC would otherwise erase its records.
platform::Status RotatingFile::OpenNew() {
  const std::string dir = Dir(options_.filename);
  if (int err = MakeDirs(dir, 0744); err != 0) {
    return platform::Error(
        fmt::format("can't make directories for new logfile: {}", Errno("mkdir", dir, err)));
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) == 0) {
    // The new file is created with the old one's permission bits, less those the umask removes.
    mode = st.st_mode & 07777;
    // A backup never replaces an older one: two rotations in the same
    // millisecond move the name time on by one millisecond.
    Timestamp t = options_.clock->Now();
    std::string backup = BackupName(t);
    for (int i = 0; i < 1000 && ::access(backup.c_str(), F_OK) == 0; ++i) {
      t.utc += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return platform::Error(
          fmt::format("can't rename log file: {}", Errno("rename", options_.filename, errno)));
    }
  }
  const int fd = ::open(options_.filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return platform::Error(
        fmt::format("can't open new logfile: {}", Errno("open", options_.filename, errno)));
  }
  fd_.Reset(fd);
  size_ = 0;
  return {};
}

// For "./log/app.log" at local time 2024-03-05 14:07:09.042 the result is
// "./log/app-2024-03-05T14-07-09.042.log". The zero padding keeps the fixed width that
// ParseBackupTime requires.
std::string RotatingFile::BackupName(const Timestamp& t) const {
  using namespace std::chrono;
  const auto local = time_point_cast<milliseconds>(t.local());
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  auto [prefix, ext] = PrefixAndExt(options_.filename);
  std::string name = fmt::format(
      "{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", prefix, static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
      hms.minutes().count(), hms.seconds().count(), hms.subseconds().count(), ext);
  return Dir(options_.filename) + "/" + name;
}

// Only sets a flag and wakes the thread, so a writer never waits for the directory scan. It is
// called with mu_ held, which makes the lock order mu_ before mill_mu_.
void RotatingFile::mill() {
  std::lock_guard lock(mill_mu_);
  // After Close no thread is started again, so later writes can still reopen and rotate the file
  // but remove no backups.
  if (mill_stop_) return;
  mill_pending_ = true;
  if (!mill_thread_.joinable()) {
    mill_thread_ = std::thread([this] { MillLoop(); });
  }
  mill_cv_.notify_all();
}

void RotatingFile::MillLoop() {
  std::unique_lock lock(mill_mu_);
  while (true) {
    mill_cv_.wait(lock, [this] { return mill_pending_ || mill_stop_; });
    if (mill_stop_) return;
    // Cleared before the run, so a request that arrives during it causes another pass; several
    // requests before a pass merge into one.
    mill_pending_ = false;
    mill_running_ = true;
    // Released during the file work, or mill() would block writers for that long.
    lock.unlock();
    MillRunOnce();
    lock.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingFile::WaitForCleanup() {
  std::unique_lock lock(mill_mu_);
  // Also returns once a stop is requested, even if a pass is still running; joining the thread is
  // left to Close.
  mill_cv_.wait(lock, [this] { return mill_stop_ || (!mill_pending_ && !mill_running_); });
}

void RotatingFile::MillRunOnce() {
  // Zero turns a limit off; with both off, every backup stays.
  if (options_.max_backups == 0 && options_.max_age_days == 0) return;
  const std::string dir = Dir(options_.filename);
  const auto [prefix, ext] = PrefixAndExt(options_.filename);
  struct Backup {
    std::string path;
    std::chrono::sys_time<std::chrono::milliseconds> time;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // clean-up failures are ignored
  while (dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    // The name must be longer than both parts together, so that prefix and extension can't overlap
    // and a time text remains between them.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext)) {
      continue;
    }
    Backup b;
    if (!ParseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()),
                         &b.time)) {
      continue;
    }
    b.path = dir + "/" + std::string(name);
    struct stat st {};
    // lstat doesn't follow symbolic links, so a link with a backup's name is skipped, as are
    // directories.
    if (::lstat(b.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });  // newest first
  std::vector<Backup> remove;
  // Sorted newest first, so with a limit of 3 and 5 backups, indexes 3 and 4 go.
  if (options_.max_backups > 0 && backups.size() > static_cast<size_t>(options_.max_backups)) {
    for (size_t i = static_cast<size_t>(options_.max_backups); i < backups.size(); ++i) {
      remove.push_back(backups[i]);
    }
    // Drops the entries already marked, so the age check below can't list them twice.
    backups.resize(static_cast<size_t>(options_.max_backups));
  }
  if (options_.max_age_days > 0) {
    // Local time, because the backup names carry local readings.
    const auto now =
        std::chrono::time_point_cast<std::chrono::milliseconds>(options_.clock->Now().local());
    const auto cutoff = now - std::chrono::days(options_.max_age_days);
    for (const Backup& b : backups) {
      // A backup exactly at the cutoff is kept.
      if (b.time < cutoff) remove.push_back(b);
    }
  }
  for (const Backup& b : remove) (void)::unlink(b.path.c_str());
}

// Can be called repeatedly: a joined thread is no longer joinable. The destructor relies on this
// after an explicit Close.
void RotatingFile::Close() {
  {
    std::lock_guard lock(mill_mu_);
    mill_stop_ = true;
    mill_cv_.notify_all();
  }
  // Once mill_stop_ is set, mill() starts no thread, so mill_thread_ can be read without the lock.
  // The lock must be free here because the loop needs it to finish, and the id check keeps the
  // thread from joining itself.
  if (mill_thread_.joinable() && mill_thread_.get_id() != std::this_thread::get_id()) {
    mill_thread_.join();
  }
  // Taken only after mill_mu_ is released, so the two locks are never held in the opposite order
  // to Write.
  std::lock_guard lock(mu_);
  fd_.Reset();
}

}  // namespace kavrel::log
