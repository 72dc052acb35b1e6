// The checkpoint of a staging kept for `--resume`: one small JSON file per
// staged file under the per-user state directory, enough to continue the
// unfinished multipart upload and to tell whether the file has changed
// since. It holds no secret: no credential, no signed URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavrel::config {

struct StagingCheckpoint {
  std::string key;                 // "key": the object key the file is staged under
  std::string upload_id;           // "uploadId": the unfinished multipart upload
  std::int64_t file_size = 0;      // "fileSize": bytes
  std::int64_t file_mtime_ns = 0;  // "fileMtimeNs": modification time, ns since the epoch
  std::int64_t part_size = 0;      // "partSize": bytes per part
};

// Checkpoint files larger than this are refused unread.
inline constexpr std::size_t kMaxCheckpointBytes = 64 * 1024;

// The directory of the checkpoints: "$XDG_STATE_HOME/kavrel-cli/staging"
// when `xdg_state_home` is an absolute path, otherwise
// "<home>/.local/state/kavrel-cli/staging".
std::string StagingCheckpointDir(std::string_view home, const char* xdg_state_home);

// The file name of the checkpoint of one file staged to one bucket: the hex
// SHA-256 of the storage endpoint, the bucket and the file's absolute path,
// then ".json".
std::string StagingCheckpointName(std::string_view endpoint, std::string_view bucket,
                                  std::string_view absolute_path);

// One JSON object on one line.
std::string EncodeStagingCheckpoint(const StagingCheckpoint& checkpoint);
// The record from its JSON text; anything else (not JSON, members missing
// or of the wrong type, an empty key or upload id, negative numbers) is an
// error naming what is wrong.
platform::Result<StagingCheckpoint> DecodeStagingCheckpoint(std::string_view text);

// The checkpoint at `path`; nullopt when there is no file. A file that is
// not a regular one, is larger than kMaxCheckpointBytes or does not decode
// is an error (the open never waits, not even for a FIFO).
platform::Result<std::optional<StagingCheckpoint>> ReadStagingCheckpoint(const std::string& path);

// Writes the checkpoint to `path` atomically (a temporary file renamed into
// place, mode 0600), creating its directory (0700) when missing.
platform::Status WriteStagingCheckpoint(const std::string& path,
                                        const StagingCheckpoint& checkpoint);

// Removes the checkpoint at `path`; a missing one is no error.
platform::Status RemoveStagingCheckpoint(const std::string& path);

// Size and modification time of the file at `path`, as a checkpoint holds
// them.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};
platform::Result<FileStamp> StampOfFile(const std::string& path);

}  // namespace kavrel::config
