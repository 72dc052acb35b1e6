// Buckets, objects and unfinished multipart uploads of the object storage
// emulator. Keys are kept sorted per bucket, so a page of a listing costs the
// page, not the bucket. In memory, or with a data directory on disk: one
// directory per bucket, one file per object (written to a temporary name and
// renamed into place), loaded again on start. Unfinished multipart uploads
// live in memory only.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "emulator/emulator.h"
#include "platform/result.h"

namespace kavrel::emulator::internal {

// A refusal of the storage service: HTTP status and error code.
struct ZubError {
  int status = 400;
  std::string code;
  std::string message;
};

template <class T>
using ZubOutcome = std::variant<T, ZubError>;

// An ETag text without quotes: hex MD5 (32 characters) or "<hex>-<parts>".
class ZubEtag {
 public:
  ZubEtag() = default;
  explicit ZubEtag(std::string_view text) {
    len_ = static_cast<std::uint8_t>(std::min(text.size(), sizeof text_));
    std::memcpy(text_, text.data(), len_);
  }
  std::string_view view() const { return std::string_view(text_, len_); }
  std::string str() const { return std::string(view()); }

 private:
  char text_[40] = {};
  std::uint8_t len_ = 0;
};

// What an object holds besides its listing fields. Shared between copies of
// its metadata (and between the objects of a bench fill).
// A stretch of an object's bytes; a multipart object keeps its parts' pieces,
// so completing one copies nothing.
using ZubPiece = std::shared_ptr<const std::string>;

struct ZubObjectBody {
  std::vector<ZubPiece> data;  // in memory mode: the bytes, in order
  std::string file;  // in disk mode: file name inside the bucket directory
  std::string content_type;
  std::string acl;
  bool discarded = false;  // the bytes were not kept (discard mode)
};

// Kept per key; small, since buckets may hold millions.
struct ZubObjectMeta {
  std::uint64_t size = 0;
  std::uint64_t crc64 = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  ZubEtag etag;
  std::shared_ptr<const ZubObjectBody> body;  // set for every stored object

  std::string_view content_type() const { return body ? std::string_view(body->content_type) : ""; }
  std::string_view acl() const { return body ? std::string_view(body->acl) : ""; }
};

struct ZubPartMeta {
  int number = 0;
  std::uint64_t size = 0;
  std::string etag;  // hex MD5, without quotes
  std::uint64_t crc64 = 0;
  std::int64_t mtime = 0;
};

struct ZubListing {
  bool truncated = false;
  std::string next_marker;
};

// Called for each entry of a listing page, in key order: an object (meta set)
// or a grouped prefix (meta null). Runs under the store's read lock.
using ZubListVisitor = std::function<void(const std::string& key, const ZubObjectMeta* meta)>;

// Fills `buffer` with up to `capacity` bytes; 0 at the end of the data.
using ZubChunkReader =
    std::function<platform::Result<std::size_t>(char* buffer, std::size_t capacity)>;

struct ZubUploadListing {
  struct Entry {
    std::string key;
    std::string upload_id;
    std::int64_t initiated = 0;
  };
  std::vector<Entry> uploads;
  std::vector<std::string> prefixes;
  bool truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};

class ZubStore {
 public:
  // Empty `data_dir`: memory only. `discard_data`: keep no object bytes
  // (takes precedence over `data_dir` for objects).
  explicit ZubStore(std::string data_dir, bool discard_data = false);
  ~ZubStore();

  // Disk mode: creates the directory and loads the buckets in it.
  platform::Status Open();

  static bool ValidBucketName(std::string_view name);
  // A region label of a bucket host: lowercase letters, digits and '-'.
  static bool ValidRegion(std::string_view region);

  // Creates the bucket in `region` (or, when it exists, sets its kind and
  // region, keeping its objects).
  platform::Status CreateBucket(const std::string& bucket, bool pns,
                                const std::string& region = std::string(kZubDefaultRegion));
  // A read-only flat bucket of numbered empty objects, in memory only;
  // replaces a bucket of the same name.
  platform::Status CreateSyntheticBucket(const std::string& bucket, const ZubSyntheticKeys& keys,
                                         std::int64_t now);
  bool IsSynthetic(const std::string& bucket) const;
  // nullopt: no such bucket; otherwise whether it is a PNS bucket.
  std::optional<bool> BucketPns(const std::string& bucket) const;
  // nullopt: no such bucket.
  std::optional<std::string> BucketRegion(const std::string& bucket) const;

  ZubOutcome<ZubObjectMeta> Put(const std::string& bucket, const std::string& key, std::string data,
                                std::string content_type, std::string acl, std::int64_t now);
  // Stores an object of exactly `size` bytes taken from `read` one chunk at
  // a time, so that a large object costs one chunk of memory (disk mode or
  // discarded data). Fewer or more bytes than `size` fail, and so does an
  // error of `read`; nothing is stored then.
  ZubOutcome<ZubObjectMeta> PutStreamed(const std::string& bucket, const std::string& key,
                                        std::uint64_t size, const ZubChunkReader& read,
                                        std::int64_t now);
  platform::Status AddObjects(const std::string& bucket, std::size_t count,
                              const std::function<ZubObjectSpec(std::size_t)>& generator,
                              std::int64_t now);
  std::optional<ZubObjectMeta> Head(const std::string& bucket, const std::string& key) const;
  // Metadata and data.
  std::optional<std::pair<ZubObjectMeta, std::string>> Get(const std::string& bucket,
                                                           const std::string& key) const;
  bool Delete(const std::string& bucket, const std::string& key);
  std::size_t Count(const std::string& bucket) const;

  // Keys after `marker` that begin with `prefix`, grouped at `delimiter`;
  // at most `max_keys` entries (keys and prefixes together), each handed to
  // `visit`.
  ZubOutcome<ZubListing> List(const std::string& bucket, const std::string& prefix,
                              const std::string& delimiter, const std::string& marker,
                              std::size_t max_keys, const ZubListVisitor& visit) const;

  ZubOutcome<std::string> Initiate(const std::string& bucket, const std::string& key,
                                   std::string content_type, std::string acl, std::int64_t now);
  ZubOutcome<ZubPartMeta> PutPart(const std::string& bucket, const std::string& key,
                                  const std::string& upload_id, int number, std::string data,
                                  std::int64_t now);
  // `parts`: (part number, ETag as sent) in the order of the request.
  ZubOutcome<ZubObjectMeta> Complete(const std::string& bucket, const std::string& key,
                                     const std::string& upload_id,
                                     const std::vector<std::pair<int, std::string>>& parts,
                                     std::int64_t now);
  std::optional<ZubError> Abort(const std::string& bucket, const std::string& key,
                                const std::string& upload_id);
  ZubOutcome<std::vector<ZubPartMeta>> ListParts(const std::string& bucket, const std::string& key,
                                                 const std::string& upload_id) const;
  ZubOutcome<ZubUploadListing> ListUploads(const std::string& bucket, const std::string& prefix,
                                           const std::string& delimiter,
                                           const std::string& key_marker,
                                           const std::string& upload_id_marker,
                                           std::size_t max_uploads) const;
  std::vector<ZubUploadInfo> Uploads() const;

 private:
  struct Part {
    ZubPartMeta meta;
    ZubPiece data;
  };
  struct Upload {
    std::string bucket;
    std::string key;
    std::string content_type;
    std::string acl;
    std::int64_t initiated = 0;
    std::uint64_t serial = 0;
    std::map<int, Part> parts;
  };
  struct Bucket {
    bool pns = false;
    std::string region = std::string(kZubDefaultRegion);
    std::map<std::string, ZubObjectMeta, std::less<>> objects;
    // Set for a synthetic bucket, whose `objects` stay empty.
    std::optional<ZubSyntheticKeys> synthetic;
    ZubObjectMeta synthetic_meta;  // what each of its objects reports
  };

  bool disk() const { return !data_dir_.empty(); }
  std::string BucketDir(const std::string& bucket) const;
  // Writes the object's file (disk mode); returns its name.
  platform::Result<std::string> WriteObjectFile(const std::string& bucket, const std::string& key,
                                                const ZubObjectMeta& meta,
                                                const std::vector<ZubPiece>& pieces) const;
  // The body to keep for an object of `pieces` (its bytes in order): the
  // pieces themselves in memory mode, the file in disk mode.
  platform::Result<std::shared_ptr<const ZubObjectBody>> MakeBody(const std::string& bucket,
                                                                  const std::string& key,
                                                                  const ZubObjectMeta& meta,
                                                                  std::vector<ZubPiece> pieces,
                                                                  std::string content_type,
                                                                  std::string acl) const;
  platform::Status LoadBucket(const std::string& bucket);

  std::string data_dir_;
  const bool discard_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;  // guarded by mu_
  std::map<std::string, Upload> uploads_;               // by upload id; guarded by mu_
  std::uint64_t upload_serial_ = 0;                     // guarded by mu_
};

// CRC-64/XZ of the concatenation A + B from crc1 = CRC of A, crc2 = CRC of
// B and the length of B.
std::uint64_t Crc64Combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2);

// Key `i` of a synthetic bucket, and the number of a key (nullopt when the
// key is not one of the bucket's).
std::string SyntheticKey(const ZubSyntheticKeys& keys, std::uint64_t i);
std::optional<std::uint64_t> SyntheticIndex(const ZubSyntheticKeys& keys, std::string_view key);

// Lower-case hex MD5 of `data`.
std::string ZubMd5Hex(std::string_view data);
// Raw 16-byte MD5.
std::string ZubMd5(std::string_view data);

}  // namespace kavrel::emulator::internal
