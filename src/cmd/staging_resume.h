// The checkpoint behind `--resume` of the data_flow commands that stage a
// local file list: the multipart upload an interrupted or failed staging
// left open, checked against the file and the service before it is
// continued.
#pragma once

#include <memory>
#include <string>

#include "config/staging_checkpoint.h"
#include "ops/environment.h"
#include "ops/staging.h"
#include "zub/client.h"

namespace kavrel::cmd {

class FileListCheckpoint final : public ops::UploadCheckpoint {
 public:
  // The checkpoint at `path` of a file whose size, modification time and
  // part size are `current` (its key and upload id unused). One that cannot
  // be read is ignored with a warning; one whose file no longer matches or
  // whose upload the service no longer has is removed (its upload aborted),
  // so staging starts anew.
  static std::unique_ptr<FileListCheckpoint> Open(const zub::Client& client, std::string path,
                                                  const config::StagingCheckpoint& current,
                                                  const ops::Environment& env);

  // The key of the upload to continue; "" when staging starts anew.
  const std::string& key() const { return record_.key; }
  // The key a new upload of the file gets.
  void set_key(std::string key) { record_.key = std::move(key); }

  std::string upload_id() const override { return record_.upload_id; }
  // Writes the checkpoint; a failure is logged, and the upload is not kept.
  bool Remember(const std::string& upload_id) override;
  // Removes the checkpoint (likewise).
  void Forget() override;

 private:
  FileListCheckpoint(std::string path, config::StagingCheckpoint record)
      : path_(std::move(path)), record_(std::move(record)) {}

  std::string path_;
  config::StagingCheckpoint record_;
};

// The part size in bytes of a multipart upload of `file_size` bytes with
// parts of `part_size_mib` MiB (0: automatic); 0 for a file sent whole.
std::int64_t StagingPartSize(std::int64_t file_size, std::int64_t part_size_mib);

}  // namespace kavrel::cmd
