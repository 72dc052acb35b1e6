/*
 * Reopens the record of an interrupted staging upload when it still fits, and keeps the copy on
 * disk in step with the one in memory. Open compares the stored record with the file's present
 * state, then asks the service about the upload, and returns an object that holds either the
 * stored record or a fresh one with empty key and upload id. Remember and Forget later write or
 * delete the file and change the upload id in memory with it.
 */
#include "cmd/staging_resume.h"

#include "log/log.h"
#include "platform/context.h"
#include "zub/upload_parts.h"

namespace kavrel::cmd {
namespace {

// Why a checkpoint that was read cannot be continued; "" when it can.
std::string StaleReason(const config::StagingCheckpoint& kept,
                        const config::StagingCheckpoint& current) {
  // The content itself is not compared; a new size or modification time is enough to doubt that
  // the parts already sent still match the file.
  if (kept.file_size != current.file_size || kept.file_mtime_ns != current.file_mtime_ns) {
    return "the file list has changed";
  }
  // Parts are cut by offset: part 2 starts at 8 MiB with 8 MiB parts but at 16 MiB with 16 MiB
  // ones, so old and new parts would not line up.
  if (kept.part_size != current.part_size) return "the part size has changed";
  return "";
}

// Whether the service still holds the upload (its first part listed).
platform::Status UploadStillOpen(const zub::Client& client, const config::StagingCheckpoint& kept,
                                 const ops::Environment& env) {
  zub::ObjectListPartsOptions options;
  // One part is enough, since the content of the answer is not used, just its success.
  options.max_parts = "1";
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), env.try_timeout);
  auto listed = client.ListParts(ctx, kept.key, kept.upload_id, &options);
  cancel();
  // Any failure counts, a time-out included, so Open then gives up the checkpoint.
  if (!listed.ok()) return listed.error();
  return platform::Status::Ok();
}

}  // namespace

std::unique_ptr<FileListCheckpoint> FileListCheckpoint::Open(
    const zub::Client& client, std::string path, const config::StagingCheckpoint& current,
    const ops::Environment& env) {
  // Key and id are blanked so that an empty value tells the caller to start anew.
  config::StagingCheckpoint fresh = current;
  fresh.key.clear();
  fresh.upload_id.clear();
  auto read = config::ReadStagingCheckpoint(path);
  if (!read.ok()) {
    log::Warn("staging checkpoint ignored", {log::String("path", path), log::Err(read.error())});
    return std::unique_ptr<FileListCheckpoint>(new FileListCheckpoint(path, fresh));
  }
  if (!read->has_value()) {
    return std::unique_ptr<FileListCheckpoint>(new FileListCheckpoint(path, fresh));
  }
  const config::StagingCheckpoint& kept = **read;
  std::string reason = StaleReason(kept, current);
  // Stays true when the file has changed: the service was not asked, so the upload may still exist
  // and is aborted below.
  bool still_held = true;
  if (reason.empty()) {
    platform::Status open = UploadStillOpen(client, kept, env);
    if (open.ok()) {
      log::Info("staging resumed",
                {log::String("zubKey", kept.key), log::String("uploadId", kept.upload_id)});
      return std::unique_ptr<FileListCheckpoint>(new FileListCheckpoint(path, kept));
    }
    reason = "its upload cannot be continued: " + open.error().Message();
    // An upload the service no longer has needs no abort.
    still_held = open.error().kind() != platform::ErrorKind::kNotFound;
  }
  log::Info("staging checkpoint discarded",
            {log::String("path", path), log::String("zubKey", kept.key),
             log::String("uploadId", kept.upload_id), log::String("reason", reason)});
  // The abort needs the kept key and id, so it comes before Forget deletes the file that stores
  // them.
  if (still_held) ops::AbortUnfinishedUpload(client, kept.key, kept.upload_id, env);
  auto checkpoint = std::unique_ptr<FileListCheckpoint>(new FileListCheckpoint(path, fresh));
  checkpoint->Forget();
  return checkpoint;
}

bool FileListCheckpoint::Remember(const std::string& upload_id) {
  if (record_.upload_id == upload_id) return true;
  record_.upload_id = upload_id;
  if (auto written = config::WriteStagingCheckpoint(path_, record_); !written.ok()) {
    log::Warn("staging checkpoint not written",
              {log::String("path", path_), log::Err(written.error())});
    // Without this, a second call with the same id would return true at the first check although
    // nothing was written.
    record_.upload_id.clear();
    return false;
  }
  return true;
}

void FileListCheckpoint::Forget() {
  record_.upload_id.clear();
  if (auto removed = config::RemoveStagingCheckpoint(path_); !removed.ok()) {
    log::Warn("staging checkpoint not removed",
              {log::String("path", path_), log::Err(removed.error())});
  }
}

std::int64_t StagingPartSize(std::int64_t file_size, std::int64_t part_size_mib) {
  auto split =
      zub::SplitSizeIntoChunks(file_size, part_size_mib > 0 ? part_size_mib * zub::kMiB : 0);
  // A failed split gives 0 just as a single chunk does; otherwise the first chunk stands for the
  // part size.
  if (!split.ok() || split->count <= 1) return 0;
  return split->chunks.front().size;
}

}  // namespace kavrel::cmd
