/*
 * Runs copy tasks one after another on a single worker thread, moving files from a directory under
 * the data directory into a bucket, or objects the other way. Submit queues a task; Work takes it,
 * Run gathers the paths (from the task path or a list fetched over loopback HTTP) and copies them,
 * and Progress and Finish update what Status and WaitFinished read. The task map, queue and stop
 * flag are guarded by mu_, and cv_ wakes both the worker and waiting callers. Those updates are
 * saved to disk, so that Start can queue unfinished tasks again.
 */
#include "emulator/task_runner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "emulator/regular_file.h"

namespace kavrel::emulator::internal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTasksFile = ".tasks.json";
// The saved tasks: a few hundred bytes each.
constexpr std::size_t kMaxTasksFileBytes = 64u << 20;
// A file list as large as a client may stage; its paths are held in one
// buffer of about its size while the task runs.
constexpr std::uint64_t kMaxListBytes = 1ull << 30;
// Bounds the partial line that FetchList keeps between chunks; a '\r' before the newline counts
// towards it.
constexpr std::size_t kMaxListLineBytes = 4096;
// FetchList's error spells this limit out as 10 minutes, so the two change together.
constexpr auto kListFetchDeadline = std::chrono::minutes(10);
// OpenFileToCopy's error names this limit as 1 GiB, so a new value needs a new message.
constexpr std::uint64_t kMaxFileBytes = 1ull << 30;

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Leaves out the slash when either side is empty: the root joined with "a" is "a", not "/a", so
// the result stays a relative path.
std::string JoinKey(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// Splits at '/' and drops empty parts: "a/b" gives two parts and "" gives none, which CollectFiles
// takes as the root itself.
std::vector<std::string> Components(const std::string& clean_path) {
  std::vector<std::string> out;
  std::stringstream in(clean_path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string Errno() { return std::strerror(errno); }

// `text` for a log line: control characters as \xNN, at most `max` bytes.
std::string Printable(std::string_view text, std::size_t max = 300) {
  std::string out;
  // The cut counts input bytes, not output: 300 control characters print as 1200 characters.
  for (unsigned char c : text.substr(0, max)) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Declaring the moves removes the copies, so one Fd owns a descriptor at a time. The source is
  // left at -1, which its destructor skips.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must then close it; WriteFileIn uses this to see the
  // result of close.
  int Release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    // An empty Fd makes no system call here, so the errno of a failed open survives the
    // temporaries that carried its -1.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// O_NOFOLLOW covers only the last component of a path, which is why directories are opened one
// name at a time with these flags.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why `name` in `dir` could not be opened as a directory, for a task's reason.
platform::Error DirectoryError(int dir, const std::string& name, const std::string& shown,
                               int error) {
  struct stat st {};
  // The entry is looked up again because the open error alone may not tell a symbolic link from a
  // plain file when O_DIRECTORY and O_NOFOLLOW are combined. The errno of the failed open comes in
  // as `error`, since this call may change errno.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return platform::Error("path " + shown + " goes through a symbolic link");
    if (!S_ISDIR(st.st_mode)) return platform::Error(shown + " is not a directory");
  }
  if (error == ENOENT) return platform::Error("path " + shown + " does not exist");
  return platform::Error("cannot open " + shown + ": " + std::strerror(error));
}

// The directory `components` below `root`, opened one component at a time
// without following a symbolic link; missing ones are made when `create`.
platform::Result<Fd> OpenDirectory(const Fd& root, const std::vector<std::string>& components,
                                   std::size_t count, bool create) {
  // Works on a duplicate, so replacing `at` on the way down does not close the caller's root. With
  // a count of 0 the duplicate itself is the answer, as for the parent of a single-component path.
  Fd at(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (!at.valid()) return platform::Error("cannot open a directory: " + Errno());
  std::string shown;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = components[i];
    shown = JoinKey(shown, name);
    int fd = ::openat(at.get(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means that someone else made the entry between the two calls; the second open then
      // decides whether it is a directory that may be entered.
      if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return platform::Error("cannot create " + shown + ": " + Errno());
      }
      fd = ::openat(at.get(), name.c_str(), kDirFlags);
    }
    if (fd < 0) return DirectoryError(at.get(), name, shown, errno);
    // The move closes the previous directory, so a deeper path does not hold more descriptors.
    at = Fd(fd);
  }
  return at;
}

// Adds the regular files below the directory `dir` (whose path in the file
// system is `rel`) to `files`, in name order. A symbolic link fails the walk;
// other kinds of files are passed over.
platform::Status WalkDirectory(Fd dir, const std::string& rel, std::vector<std::string>& files) {
  // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // `dir` stays open for the fstatat and openat calls below.
  const int listing_fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (listing == nullptr) {
    if (listing_fd >= 0) ::close(listing_fd);
    return platform::Error("cannot read " + (rel.empty() ? std::string("/") : rel) + ": " +
                           Errno());
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno, cleared beforehand, tells the two
  // apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Saved before closedir, which may change errno.
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0)
    return platform::Error("cannot read " + rel + ": " + std::strerror(read_error));
  // Sorting makes the copy order independent of how the file system lists its names. A
  // subdirectory's files come at the place of its own name: "a", "b/x", "c".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = JoinKey(rel, name);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return platform::Error("cannot read " + path + ": " + Errno());
    }
    if (S_ISLNK(st.st_mode)) return platform::Error("path " + path + " is a symbolic link");
    if (S_ISREG(st.st_mode)) {
      files.push_back(path);
    } else if (S_ISDIR(st.st_mode)) {
      // If the directory was swapped for a symbolic link after the check above, O_NOFOLLOW makes
      // this open fail.
      const int fd = ::openat(dir.get(), name.c_str(), kDirFlags);
      if (fd < 0) return DirectoryError(dir.get(), name, path, errno);
      // Each level keeps its directory open while the levels below it are walked, so the
      // descriptors in use grow with the depth of the tree.
      KAVREL_RETURN_IF_ERROR(WalkDirectory(Fd(fd), path, files));
    }
  }
  return platform::Status::Ok();
}

std::string RandomSuffix() {
  // One generator per thread, so concurrent calls share no state. Its 64-bit value prints as 16
  // hex digits, which with the ending NUL fill the 17 bytes.
  static thread_local std::mt19937_64 random(std::random_device{}());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
  return text;
}

// Writes `data` as `name` in `dir`: into a new file of a fresh name
// (created exclusively, so nothing that exists is followed or overwritten),
// renamed over `name` once complete.
platform::Status WriteFileIn(const Fd& dir, const std::string& name, const std::string& shown,
                             std::string_view data) {
  std::string tmp;
  Fd out;
  for (int attempt = 0; attempt < 8 && !out.valid(); ++attempt) {
    tmp = ".tmp-" + RandomSuffix();
    out = Fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644));
    // Only a name clash is worth another try with a new suffix. Any other error ends the loop with
    // its errno still set for the message below.
    if (!out.valid() && errno != EEXIST) break;
  }
  if (!out.valid()) return platform::Error("cannot write " + shown + ": " + Errno());
  const bool written = WriteAll(out.get(), data);
  const std::string why = Errno();
  // Closed by hand and not by the destructor, because close can report a late write error, and
  // such a file must not be renamed into place.
  const int closed = ::close(out.Release());
  if (!written || closed != 0) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return platform::Error("cannot write " + shown + ": " + why);
  }
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces an existing file in one step: a reader opens either the old content or the new.
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    const std::string rename_why = Errno();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return platform::Error("cannot write " + shown + ": " + rename_why);
  }
  return platform::Status::Ok();
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "127.a.b.c" with four decimal parts (no leading zeros) in 127.0.0.0/8.
bool IsLoopbackIpv4(std::string_view host) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos || parts.size() > 4) break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() != 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    unsigned value = 0;
    if (!IsDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    // At most three digits reach this point, so the value is 999 at most and the conversion cannot
    // overflow.
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255 || (i == 0 && value != 127)) return false;
  }
  return true;
}

// "localhost" or a name under ".localhost": labels of letters, digits and
// '-', 1 to 63 characters, not starting or ending with '-'.
bool IsLocalhostName(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // One closing dot marks a fully qualified name and is dropped: "App.Localhost." is checked as
  // "app.localhost".
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.size() > 253) return false;
  // The suffix has 10 characters, so a name of just that length would have nothing before the dot.
  if (host != "localhost" &&
      (host.size() <= 10 || host.compare(host.size() - 10, 10, ".localhost") != 0)) {
    return false;
  }
  std::stringstream labels(host);
  std::string label;
  while (std::getline(labels, label, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        })) {
      return false;
    }
  }
  return true;
}

// Reads the host and port of `authority` into `out`; why it is refused, if it is.
std::optional<std::string> ParseLoopbackAuthority(std::string_view authority, FileListUrl& out) {
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return "has an unclosed [ in its host";
    const std::string literal(host.substr(1, close - 1));
    in6_addr address{};
    // Compared as 16 bytes and not as text, so longer spellings such as "0:0:0:0:0:0:0:1" pass
    // too; `out` gets the short form in each case.
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1 ||
        std::memcmp(&address, &in6addr_loopback, sizeof address) != 0) {
      return "names a host that is not a loopback host";
    }
    out.address = "::1";
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "has text after its host";
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // An IPv6 address without brackets is cut at its first colon: "::1" leaves an empty host and
    // is refused.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      has_port = true;
      host = host.substr(0, colon);
    }
    if (host.empty()) return "has no host";
    if (IsLoopbackIpv4(host)) {
      out.address = std::string(host);
    } else if (IsLocalhostName(std::string(host))) {
      // The name is not looked up. Whatever a resolver would answer, the connection goes to the
      // loopback address, and the name itself is used only for the Host header.
      out.address = "127.0.0.1";
    } else {
      return "names a host that is not a loopback host";
    }
  }
  // Without a port, `out.port` keeps the value it came with. A bare colon, as in "localhost:", is
  // refused because IsDigits rejects an empty text.
  if (has_port) {
    unsigned value = 0;
    if (!IsDigits(port) || port.size() > 5)
      return "has a port that is not a number from 1 to 65535";
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value < 1 || value > 65535) return "has a port that is not a number from 1 to 65535";
    out.port = static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

// The request target for `path`: "/" when it has none, spaces and bytes
// outside ASCII percent-encoded.
std::string RequestTarget(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target;
  // A query without a path gets its slash here: "?x=1" becomes "/?x=1".
  if (path.empty() || path.front() != '/') target = "/";
  for (unsigned char c : path) {
    // A '%' passes unchanged, so what the URL already encodes is not encoded twice: "/a b%20c"
    // becomes "/a%20b%20c".
    if (c == ' ' || c > 0x7e) {
      target += '%';
      target += kHex[c >> 4];
      target += kHex[c & 15];
    } else {
      target += static_cast<char>(c);
    }
  }
  return target;
}

}  // namespace

// Rebuilds the path from the parts that matter: "a//./b/" becomes "a/b", and a path with no such
// parts becomes "", the root. A ".." is refused even where it would stay inside, as in "a/../b". A
// newline is refused because FetchList and Run keep many paths in one text, separated by newlines.
std::optional<std::string> CleanRelativePath(const std::string& path, bool allow_leading_slash) {
  if (path.find('\0') != std::string::npos || path.find('\n') != std::string::npos)
    return std::nullopt;
  if (!allow_leading_slash && !path.empty() && path[0] == '/') return std::nullopt;
  std::string out;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out = JoinKey(out, part);
  }
  return out;
}

platform::Result<FileListUrl> ParseFileListUrl(std::string_view url) {
  const std::string shown = Printable(url);
  const auto refuse = [&](const std::string& why) {
    return platform::Error("file list URL " + shown + " " + why);
  };
  // Checked before anything is split off, so no CR or LF can reach the Host header or the request
  // target, which are both built from this text.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return refuse("holds a control character");
  }
  constexpr std::string_view kScheme = "http://";
  // The length is compared first because std::equal reads as many characters of `url` as the
  // scheme has.
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return refuse("is not an http:// URL");
  }
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('#'));  // a fragment is never sent
  // With "localhost:8080?x=1#top" after the scheme, the fragment is already gone here, the
  // authority is "localhost:8080" and the path is "?x=1".
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path =
      authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return refuse("holds user information");

  FileListUrl out;
  if (auto why = ParseLoopbackAuthority(authority, out)) return refuse(*why);
  // Kept as written, with its port and brackets: the client connects to `address`, so this header
  // is what tells the server which name was asked for.
  out.host_header = std::string(authority);
  out.target = RequestTarget(path);
  return out;
}

namespace {

// The files a task copies for `rel`: the path itself when it is a regular
// file, or the regular files below it when it is a directory.
platform::Status CollectFiles(const Fd& root, const std::string& fs_id, const std::string& rel,
                              std::vector<std::string>& files) {
  const auto parts = Components(rel);
  if (parts.empty()) {
    // The duplicate shares its read position with `root`, so a second listing would start where
    // the first ended. One run lists the root once at most: an empty path arises only without a
    // file list, since FetchList refuses lines that clean to nothing.
    return WalkDirectory(Fd(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0)), "", files);
  }
  // Opens all but the last part: for "a/b/c" that is "a" and then "b", and "c" is examined from
  // there without being followed.
  KAVREL_ASSIGN_OR_RETURN(Fd parent, OpenDirectory(root, parts, parts.size() - 1, false));
  struct stat st {};
  if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return platform::Error("path " + rel + " does not exist in " + fs_id);
  }
  if (S_ISLNK(st.st_mode)) return platform::Error("path " + rel + " goes through a symbolic link");
  if (S_ISREG(st.st_mode)) {
    files.push_back(rel);
  } else if (S_ISDIR(st.st_mode)) {
    KAVREL_ASSIGN_OR_RETURN(Fd dir, OpenDirectory(parent, {parts.back()}, 1, false));
    KAVREL_RETURN_IF_ERROR(WalkDirectory(std::move(dir), rel, files));
  } else {
    return platform::Error("path " + rel + " in " + fs_id + " is not a file or directory");
  }
  return platform::Status::Ok();
}

// A regular file opened for copying, with its size when opened.
struct FileToCopy {
  Fd in;
  std::uint64_t size = 0;
};

// Opens `file` afresh from the root: whatever was swapped in since the walk,
// no symbolic link is followed and only a regular file is read.
platform::Result<FileToCopy> OpenFileToCopy(const Fd& root, const std::string& fs_id,
                                            const std::string& file) {
  const auto file_parts = Components(file);
  KAVREL_ASSIGN_OR_RETURN(Fd parent, OpenDirectory(root, file_parts, file_parts.size() - 1, false));
  FileToCopy out;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the check below then refuses
  // it. Kind and size are taken from the descriptor that will be read, so a later swap of the name
  // changes neither.
  out.in = Fd(::openat(parent.get(), file_parts.back().c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!out.in.valid()) {
    if (errno == ELOOP) return platform::Error("path " + file + " is a symbolic link");
    return platform::Error("cannot open " + file + " in " + fs_id + ": " + Errno());
  }
  struct stat st {};
  if (::fstat(out.in.get(), &st) != 0)
    return platform::Error("cannot read " + file + ": " + Errno());
  if (!S_ISREG(st.st_mode)) return platform::Error("path " + file + " is not a regular file");
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (out.size > kMaxFileBytes) return platform::Error("file " + file + " is larger than 1 GiB");
  return out;
}

// Stores at most the size the file had when opened: a file that grows
// meanwhile is copied as it was, one that shrinks fails the copy.
platform::Status StoreFile(ZubStore& store, const std::string& bucket, const std::string& file,
                           const FileToCopy& opened) {
  // Counts down what may still be read. A file of 10 bytes read through a buffer of 8 gives 8 and
  // then 2, even if it has grown since; after that each read asks for 0 bytes and returns 0.
  std::uint64_t left = opened.size;
  const ZubChunkReader read = [&](char* buffer,
                                  std::size_t capacity) -> platform::Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(opened.in.get(), buffer,
                               static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::Error("cannot read " + file + ": " + Errno());
      left -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  };
  auto put = store.PutStreamed(bucket, file, opened.size, read, NowSeconds());
  if (auto* e = std::get_if<ZubError>(&put))
    return platform::Error("cannot store " + file + ": " + e->message);
  return platform::Status::Ok();
}

// The keys a task copies for `rel`: the object itself when there is one,
// or the objects below it.
platform::Result<std::vector<std::string>> KeysToCopy(ZubStore& store, const std::string& bucket,
                                                      const std::string& rel) {
  std::vector<std::string> keys;
  // An object with exactly this key wins, and objects below it are then left out.
  if (!rel.empty() && store.Head(bucket, rel)) {
    keys.push_back(rel);
  } else {
    // The slash keeps neighbours out: "a/b" takes in "a/b/c" but not "a/bc". An empty path gives
    // an empty prefix, which covers the whole bucket.
    const std::string prefix = rel.empty() ? "" : rel + "/";
    std::string marker;
    for (;;) {
      auto page = store.List(bucket, prefix, "", marker, 1000,
                             [&](const std::string& key, const ZubObjectMeta* meta) {
                               if (meta != nullptr) keys.push_back(key);
                             });
      auto* listing = std::get_if<ZubListing>(&page);
      if (listing == nullptr) return platform::Error("cannot list bucket " + bucket);
      if (!listing->truncated || keys.empty()) break;
      // The next page starts from the listing's own marker or, when it gave none, from the last
      // key kept.
      marker = listing->next_marker.empty() ? keys.back() : listing->next_marker;
    }
  }
  if (keys.empty()) return platform::Error("path " + rel + " does not exist in bucket " + bucket);
  return keys;
}

// Writes object `key` below the root; the bytes written, or none for a
// directory object, which only makes its directory.
platform::Result<std::optional<std::uint64_t>> WriteObjectFile(ZubStore& store,
                                                               const std::string& bucket,
                                                               const Fd& root,
                                                               const std::string& key) {
  const auto clean = CleanRelativePath(key, false);
  // A clean path that is not empty also proves that `key` is not empty, which key.back() below
  // needs.
  if (!clean || clean->empty()) return platform::Error("object " + key + " cannot be a file path");
  const auto parts = Components(*clean);
  if (key.back() == '/') {
    KAVREL_RETURN_IF_ERROR(OpenDirectory(root, parts, parts.size(), true));
    return std::optional<std::uint64_t>();
  }
  KAVREL_ASSIGN_OR_RETURN(Fd parent, OpenDirectory(root, parts, parts.size() - 1, true));
  struct stat st {};
  // The rename in WriteFileIn would replace a link, not follow it. This check makes the task fail
  // instead, in line with how links are treated on the other paths.
  if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return platform::Error("path " + *clean + " goes through a symbolic link");
  }
  // Read under the original key and not the clean path: an object "a//b" is written to the file
  // "a/b" but is known to the store as "a//b".
  auto object = store.Get(bucket, key);
  if (!object) return platform::Error("object " + key + " vanished");
  KAVREL_RETURN_IF_ERROR(WriteFileIn(parent, parts.back(), *clean, object->second));
  return std::optional<std::uint64_t>(object->second.size());
}

}  // namespace

TaskRunner::TaskRunner(ZubStore& store, std::string data_dir, std::uint16_t zub_port,
                       std::chrono::milliseconds pause, Log log, FileHook file_hook)
    : store_(store),
      data_dir_(std::move(data_dir)),
      zub_port_(zub_port),
      pause_(pause),
      log_(std::move(log)),
      file_hook_(std::move(file_hook)) {}

// Joins the worker before the members it uses are destroyed; destroying a joinable std::thread
// would end the program.
TaskRunner::~TaskRunner() { Stop(); }

platform::Status TaskRunner::Start() {
  // Held through the whole load, so the new worker, which takes mu_ first, finds the queue
  // complete.
  std::unique_lock<std::mutex> lock(mu_);
  if (worker_.joinable()) return platform::Error("task runner already started");
  stopping_ = false;
  const fs::path file = fs::path(data_dir_) / kTasksFile;
  KAVREL_ASSIGN_OR_RETURN(auto text, ReadRegularFileIfPresent(file.string(), kMaxTasksFileBytes));
  if (text) {
    try {
      const auto saved = nlohmann::json::parse(*text);
      for (auto it = saved.at("tasks").begin(); it != saved.at("tasks").end(); ++it) {
        Task task;
        task.params = it.value().at("params");
        task.step.status = it.value().at("status").get<std::int64_t>();
        task.step.finished_file_number = it.value().at("files").get<std::uint64_t>();
        task.step.finished_capacity = it.value().at("bytes").get<std::uint64_t>();
        // Status 0 (waiting) or 1 (running) means that the task did not finish. It starts over
        // with zero counts, since the saved state does not say which files were copied. Tasks with
        // another status are kept only to be reported.
        if (task.step.status == 0 || task.step.status == 1) {
          task.step = TaskStep{};
          queue_.push_back(it.key());
        }
        tasks_[it.key()] = std::move(task);
      }
    } catch (const nlohmann::json::exception& e) {
      return platform::Error(file.string() + ": " + e.what());
    }
  }
  worker_ = std::thread([this] { Work(); });
  return platform::Status::Ok();
}

void TaskRunner::Stop() {
  {
    // Set under the lock, so that a waiting thread cannot find the flag false and then miss the
    // notification before it sleeps.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // False before Start and after an earlier Stop, so a repeated call has nothing to join.
  if (worker_.joinable()) worker_.join();
}

bool TaskRunner::Stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

std::uint64_t TaskRunner::LastTaskNumber() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::uint64_t last = 0;
  for (const auto& [id, task] : tasks_) {
    if (id.rfind("task-", 0) != 0) continue;
    try {
      // With "task-7" and "task-12" the result is 12, by number and not by text order. An id with
      // no number after the prefix throws and is passed over; 0 is returned when no id counts.
      last = std::max<std::uint64_t>(last, std::stoull(id.substr(5)));
    } catch (const std::exception&) {
    }
  }
  return last;
}

void TaskRunner::Submit(const std::string& task_id, const nlohmann::json& params) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An id submitted again replaces the earlier entry, counts included.
    tasks_[task_id] = Task{params, TaskStep{}};
    queue_.push_back(task_id);
    // Saved before the lock is released, so the worker cannot start the task ahead of its first
    // record on disk.
    SaveLocked();
  }
  // cv_ is shared, so notify_one might wake a WaitFinished caller and leave the worker asleep.
  cv_.notify_all();
}

std::optional<TaskStep> TaskRunner::Status(const std::string& task_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.step;
}

std::optional<std::string> TaskRunner::TaskFileSystem(const std::string& task_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  // An unknown task gives nullopt, while a known one without a text FileSystemId gives an empty
  // string.
  const auto member = it->second.params.find("FileSystemId");
  return member != it->second.params.end() && member->is_string() ? member->get<std::string>() : "";
}

std::optional<TaskStep> TaskRunner::WaitFinished(const std::string& task_id,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Status 2 (done) or 3 (failed) ends the wait, which Finish signals. An unknown id returns
  // nullopt at once. After a timeout the caller gets the step as it stands, so the status must be
  // looked at.
  cv_.wait_for(lock, timeout, [&] {
    auto it = tasks_.find(task_id);
    return it == tasks_.end() || it->second.step.status == 2 || it->second.step.status == 3;
  });
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.step;
}

platform::Status TaskRunner::CreateFileSystem(const std::string& id) {
  // Checked before the id is used as a path component below the data directory.
  if (!ZubStore::ValidBucketName(id)) {
    return platform::Error("invalid file system id " + id +
                           " (lowercase letters, digits and '-', up to 63 characters)");
  }
  if (store_.BucketPns(id)) return platform::Error(id + " is already a bucket");
  std::error_code ec;
  fs::create_directories(fs::path(data_dir_) / id, ec);
  if (ec) return platform::Error("cannot create file system " + id + ": " + ec.message());
  return platform::Status::Ok();
}

bool TaskRunner::FileSystemExists(const std::string& id) const {
  // An id that names a bucket is not a file system, even if a directory of that name exists. lstat
  // keeps a symbolic link from counting as one, which matches the open in Run.
  if (!ZubStore::ValidBucketName(id) || store_.BucketPns(id)) return false;
  struct stat st {};
  return ::lstat((fs::path(data_dir_) / id).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Checks the task type, then the bucket and its region, then the file system, and returns the
// first refusal. Run looks at the type, bucket and directory again, because they may have changed
// by the time the task gets its turn.
std::optional<Refusal> TaskRunner::CheckNewTask(const nlohmann::json& params,
                                                const std::string& region) const {
  auto member = [&](const char* name) { return params.value(name, std::string()); };
  const std::string type = member("TaskType");
  if (type != "FS_TO_ZUB" && type != "ZUB_TO_FS") {
    return Refusal{"InvalidParameterValue.TaskType",
                   "The task type " + type + " is not supported; use FS_TO_ZUB or ZUB_TO_FS."};
  }
  const std::string bucket = member("Bucket");
  const auto bucket_region = store_.BucketRegion(bucket);
  if (!bucket_region || *bucket_region != region) {
    return Refusal{"ResourceNotFound.BucketNotFound",
                   "The bucket " + bucket + " does not exist in region " + region + "."};
  }
  const std::string fs_id = member("FileSystemId");
  if (!FileSystemExists(fs_id)) {
    return Refusal{"ResourceNotFound.FileSystemNotFound",
                   "The file system " + fs_id + " does not exist."};
  }
  return std::nullopt;
}

// The caller must hold mu_, which also keeps two saves off the one temporary file. A failure is
// only logged, so the tasks in memory may be newer than the file. log_ runs with mu_ held here, so
// a log function that calls a locking method of this class would deadlock.
void TaskRunner::SaveLocked() const {
  nlohmann::json j;
  j["tasks"] = nlohmann::json::object();
  for (const auto& [id, task] : tasks_) {
    j["tasks"][id] = {{"params", task.params},
                      {"status", task.step.status},
                      {"files", task.step.finished_file_number},
                      {"bytes", task.step.finished_capacity}};
  }
  const fs::path file = fs::path(data_dir_) / kTasksFile;
  const fs::path tmp = fs::path(data_dir_) / ".tasks.json.tmp";
  {
    // The stream's scope ends before the rename, so the file is closed by then. A save that fails
    // here leaves the previous tasks file in place.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(1);
    if (!out.flush()) {
      log_("cannot save the tasks in " + tmp.string());
      return;
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) log_("cannot save the tasks in " + file.string() + ": " + ec.message());
}

// Returns true when the work may go on and false once a stop is asked for. The wait also ends
// early on a stop, so a long pause does not hold up the join.
bool TaskRunner::Paused() {
  std::unique_lock<std::mutex> lock(mu_);
  if (pause_.count() > 0) cv_.wait_for(lock, pause_, [this] { return stopping_; });
  return !stopping_;
}

void TaskRunner::Work() {
  for (;;) {
    std::string id;
    nlohmann::json params;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      id = queue_.front();
      queue_.pop_front();
      Task& task = tasks_[id];
      task.step = TaskStep{1, 0, 0};
      // Copied so that Run can read the parameters without holding mu_ while other threads change
      // the map.
      params = task.params;
      SaveLocked();
    }
    const platform::Status status = Run(id, params);
    // Finish is skipped even if Run got to the end, so the saved status stays 1, which Start takes
    // as unfinished.
    if (Stopping()) return;  // cut short: runs again after a restart
    if (!status) log_("task " + id + " failed: " + Printable(status.error().Message(), 4096));
    Finish(id, status ? 2 : 3);
  }
}

// Counts one more file and its bytes. The whole tasks file is rewritten each time, so the saved
// counts follow every copied file.
void TaskRunner::Progress(const std::string& task_id, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  TaskStep& step = tasks_[task_id].step;
  step.finished_file_number += 1;
  step.finished_capacity += bytes;
  SaveLocked();
}

void TaskRunner::Finish(const std::string& task_id, std::int64_t status) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_[task_id].step.status = status;
    SaveLocked();
  }
  cv_.notify_all();
}

platform::Result<std::string> TaskRunner::FetchList(const std::string& location,
                                                    const std::string& task_path) {
  KAVREL_ASSIGN_OR_RETURN(const FileListUrl url, ParseFileListUrl(location));
  const std::string shown = Printable(location);
  httplib::Client client(url.address, url.port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  // RequestTarget has already encoded the target; a second pass by the client could change its '%'
  // signs.
  client.set_url_encode(false);
  // The paths, each ended by '\n', as the body streams in; a line is checked
  // once complete.
  std::string paths;
  std::string line;
  std::uint64_t received = 0;
  std::optional<platform::Error> refused;
  const auto deadline = std::chrono::steady_clock::now() + kListFetchDeadline;
  // Moves the finished line into `paths`, below the task path; false means that `refused` has been
  // set. With the task path "in", the line "./a/b" adds "in/a/b". Blank lines are skipped, but a
  // line such as "." that cleans to nothing is refused.
  const auto take_line = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return true;
    const auto clean = CleanRelativePath(line, false);
    if (!clean || clean->empty()) {
      refused = platform::Error("listed path " + Printable(line) + " leaves the task path");
      return false;
    }
    paths += JoinKey(task_path, *clean);
    paths += '\n';
    line.clear();
    return true;
  };
  auto res = client.Get(
      url.target, httplib::Headers{{"Host", url.host_header}},
      [&](const char* data, std::size_t n) {
        received += n;
        if (received > kMaxListBytes) {
          refused = platform::Error("file list " + shown + " is longer than 1 GiB");
          return false;
        }
        // Tested only when data arrives; while the server is silent, the read timeout above
        // applies instead.
        if (std::chrono::steady_clock::now() > deadline) {
          refused = platform::Error("file list " + shown + " took longer than 10 minutes");
          return false;
        }
        if (Stopping()) {
          // This text does not reach the log: Work sees the stop flag and returns before it looks
          // at the status.
          refused = platform::Error("stopped");
          return false;
        }
        for (const char* end = data + n; data < end;) {
          const char* nl = static_cast<const char*>(std::memchr(data, '\n', end - data));
          // Chunks may end anywhere, so `line` carries a partial line over: "a/b" followed by "c"
          // and a newline makes "a/bc". The length is tested after each piece, so a body without
          // newlines cannot make `line` grow without limit.
          line.append(data, (nl == nullptr ? end : nl) - data);
          if (line.size() > kMaxListLineBytes) {
            refused = platform::Error("a line of file list " + shown + " is longer than " +
                                      std::to_string(kMaxListLineBytes) + " bytes");
            return false;
          }
          if (nl == nullptr) break;
          if (!take_line()) return false;
          data = nl + 1;
        }
        return true;
      });
  // Looked at before `res`, because a receiver that returns false makes the request itself fail,
  // and that general error would hide the real cause.
  if (refused) return *refused;
  if (!res)
    return platform::Error("cannot fetch file list " + shown + ": " +
                           httplib::to_string(res.error()));
  if (res->status != 200) {
    return platform::Error("cannot fetch file list " + shown + ": HTTP " +
                           std::to_string(res->status));
  }
  // The last line may lack its newline and then still waits in `line`; otherwise `line` is empty
  // and this adds nothing.
  if (!take_line()) return *refused;
  return paths;
}

platform::Status TaskRunner::Run(const std::string& task_id, const nlohmann::json& params) {
  auto member = [&](const char* name) { return params.value(name, std::string()); };
  const std::string type = member("TaskType");
  const std::string bucket = member("Bucket");
  const std::string fs_id = member("FileSystemId");
  if (type != "FS_TO_ZUB" && type != "ZUB_TO_FS")
    return platform::Error("unknown task type " + type);
  if (!store_.BucketPns(bucket)) return platform::Error("bucket " + bucket + " does not exist");
  const auto no_file_system = platform::Error("file system " + fs_id + " does not exist");
  if (!ZubStore::ValidBucketName(fs_id) || store_.BucketPns(fs_id)) return no_file_system;
  // The data directory itself may be reached through a symbolic link; from the file system's own
  // directory downwards, links are refused.
  const Fd data_dir(::open(data_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data_dir.valid()) return platform::Error("cannot open " + data_dir_ + ": " + Errno());
  const Fd root(::openat(data_dir.get(), fs_id.c_str(), kDirFlags));
  if (!root.valid()) return no_file_system;
  const auto task_path = CleanRelativePath(member("TaskPath"), true);
  if (!task_path)
    return platform::Error("task path " + member("TaskPath") + " leaves the file system");

  // The paths to move, relative to the roots, each ended by '\n'; an empty
  // one is the root itself.
  std::string paths;
  const std::string location = member("TextLocation");
  if (location.empty()) {
    paths = *task_path + "\n";
  } else {
    KAVREL_ASSIGN_OR_RETURN(paths, FetchList(location, *task_path));
  }
  const auto for_each_path = [&](const auto& visit) -> platform::Status {
    for (std::size_t at = 0; at < paths.size();) {
      const std::size_t nl = paths.find('\n', at);
      KAVREL_RETURN_IF_ERROR(visit(paths.substr(at, nl - at)));
      // A stop returns Ok and not an error; Work tells it from success by the stop flag.
      if (Stopping()) return platform::Status::Ok();
      at = nl + 1;
    }
    return platform::Status::Ok();
  };

  if (type == "FS_TO_ZUB") {
    return for_each_path([&](const std::string& rel) -> platform::Status {
      std::vector<std::string> files;
      // The files of one path are all gathered before the first is copied, so a link found below
      // it fails the path with none of it stored. Files of earlier paths stay stored.
      KAVREL_RETURN_IF_ERROR(CollectFiles(root, fs_id, rel, files));
      for (const auto& file : files) {
        if (file_hook_) file_hook_(FileStage::kBeforeOpen, file);
        KAVREL_ASSIGN_OR_RETURN(const FileToCopy opened, OpenFileToCopy(root, fs_id, file));
        if (file_hook_) file_hook_(FileStage::kBeforeRead, file);
        KAVREL_RETURN_IF_ERROR(StoreFile(store_, bucket, file, opened));
        // Counts the size at opening, the same number that StoreFile announced to the store.
        Progress(task_id, opened.size);
        if (!Paused()) return platform::Status::Ok();
      }
      return platform::Status::Ok();
    });
  }

  // ZUB_TO_FS
  return for_each_path([&](const std::string& rel) -> platform::Status {
    KAVREL_ASSIGN_OR_RETURN(const std::vector<std::string> keys, KeysToCopy(store_, bucket, rel));
    for (const auto& key : keys) {
      // An error ends the whole task here, and files already written stay in place.
      KAVREL_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> written,
                              WriteObjectFile(store_, bucket, root, key));
      if (!written) continue;  // a directory object
      Progress(task_id, *written);
      if (!Paused()) return platform::Status::Ok();
    }
    return platform::Status::Ok();
  });
}

}  // namespace kavrel::emulator::internal
