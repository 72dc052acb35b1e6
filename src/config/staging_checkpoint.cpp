/*
 * Keeps the resume record of a staged file on disk: works out where it lives, then reads, replaces
 * or removes it. StagingCheckpointDir and StagingCheckpointName each supply one part of the path,
 * while the read, write and remove functions take the whole path. Reading goes from open through a
 * file-type check and a bounded read to the decoder, and the first failure ends it. Nothing is
 * remembered between calls.
 */
#include "config/staging_checkpoint.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/internal/atomic_file.h"
#include "config/paths.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/fd.h"

namespace kavrel::config {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// Keys and upload ids longer than this are not what the service hands out.
constexpr std::size_t kMaxKeyBytes = 1024;
constexpr std::size_t kMaxUploadIdBytes = 256;

// Callers pass errno by value, so it is captured before the formatting here, which may itself
// change errno.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Result<std::string> TextMember(const nlohmann::json& doc, const char* name, std::size_t max) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return Error(fmt::format("\"{}\" is not a text", name));
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > max) {
    return Error(fmt::format("\"{}\" is empty or longer than {} bytes", name, max));
  }
  return text;
}

Result<std::int64_t> CountMember(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  // A JSON 5.0 is stored as floating point and is refused. An unsigned value beyond the int64
  // range, such as 9223372036854775808, turns negative in the conversion and fails the same check.
  if (it == doc.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return Error(fmt::format("\"{}\" is not a whole number of at least 0", name));
  }
  return it->get<std::int64_t>();
}

// Everything of the open file, refused past kMaxCheckpointBytes.
Result<std::string> ReadBounded(int fd, const std::string& path) {
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) return content;
    // The subtraction cannot wrap, because content never grows past the limit. With 61440 bytes
    // held, a read of 4096 exactly fills the 65536 allowed; one further byte is refused.
    if (static_cast<std::size_t>(n) > kMaxCheckpointBytes - content.size()) {
      return Error(fmt::format("{} is larger than {} bytes", path, kMaxCheckpointBytes));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string StagingCheckpointDir(std::string_view home, const char* xdg_state_home) {
  // An empty variable has the terminating zero as its first character, so it falls back to the
  // home directory just as an unset or relative one does.
  if (xdg_state_home != nullptr && xdg_state_home[0] == '/') {
    return JoinPath(xdg_state_home, "kavrel-cli/staging");
  }
  return JoinPath(home, ".local/state/kavrel-cli/staging");
}

std::string StagingCheckpointName(std::string_view endpoint, std::string_view bucket,
                                  std::string_view absolute_path) {
  // For example, the pieces "ab" and "c" give 2:ab and 1:c, while "a" and "bc" give 1:a and 2:bc;
  // joined without lengths or separators, both would read "abc".
  std::string identity;
  for (std::string_view piece : {endpoint, bucket, absolute_path}) {
    // Lengths first: no two different triples give the same text.
    identity += fmt::format("{}:{}\n", piece.size(), piece);
  }
  return platform::HexEncode(platform::Sha256(identity)) + ".json";
}

std::string EncodeStagingCheckpoint(const StagingCheckpoint& c) {
  nlohmann::ordered_json doc = {{"key", c.key},
                                {"uploadId", c.upload_id},
                                {"fileSize", c.file_size},
                                {"fileMtimeNs", c.file_mtime_ns},
                                {"partSize", c.part_size}};
  // Bytes that are not UTF-8 are written as U+FFFD; under the default strict handler dump would
  // throw on them. The -1 keeps the object on one line.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<StagingCheckpoint> DecodeStagingCheckpoint(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // an ordinary error.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Error("not a JSON object");
  StagingCheckpoint c;
  KAVREL_ASSIGN_OR_RETURN(c.key, TextMember(doc, "key", kMaxKeyBytes));
  KAVREL_ASSIGN_OR_RETURN(c.upload_id, TextMember(doc, "uploadId", kMaxUploadIdBytes));
  KAVREL_ASSIGN_OR_RETURN(c.file_size, CountMember(doc, "fileSize"));
  KAVREL_ASSIGN_OR_RETURN(c.file_mtime_ns, CountMember(doc, "fileMtimeNs"));
  KAVREL_ASSIGN_OR_RETURN(c.part_size, CountMember(doc, "partSize"));
  return c;
}

Result<std::optional<StagingCheckpoint>> ReadStagingCheckpoint(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<StagingCheckpoint>();
    return SysError("open", path, errno);
  }
  // Examining the open descriptor instead of the path ensures that the file checked is the one
  // then read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", path));
  KAVREL_ASSIGN_OR_RETURN(std::string content, ReadBounded(fd.get(), path));
  auto decoded = DecodeStagingCheckpoint(content);
  if (!decoded.ok()) return Error(fmt::format("{}: {}", path, decoded.error().Message()));
  return std::optional<StagingCheckpoint>(std::move(decoded).value());
}

Status WriteStagingCheckpoint(const std::string& path, const StagingCheckpoint& checkpoint) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // True only when the directory was newly made, so an existing one keeps its mode. A failure to
  // create it or to set its mode lands in ec and is reported below.
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) return Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  return WriteFileAtomic(path, EncodeStagingCheckpoint(checkpoint));
}

Status RemoveStagingCheckpoint(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return {};
}

Result<FileStamp> StampOfFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  // Seconds and nanoseconds merge into one count: 5 s and 250 ns become 5000000250, the unit of
  // file_mtime_ns.
  return FileStamp{static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace kavrel::config
