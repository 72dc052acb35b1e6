// Bucket operations of the storage client: one page of a listing, the probe
// and the existence test built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "zub/client.h"

namespace kavrel::zub {

struct BucketGetOptions final : QuerySource, HeaderSource {
  std::string Prefix;
  std::string Delimiter;
  std::string EncodingType;
  std::string Marker;
  int MaxKeys = 0;
  std::optional<platform::HttpHeaders> XOptionHeader;

  platform::Status EncodeQuery(QueryEncoder& query) const override;
  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

// Owner of an object (also the shape of a multipart initiator).
struct Owner {
  std::string UIN;  // element "uin"
  std::string ID;
  std::string DisplayName;

  platform::Status UnmarshalXML(const pugi::xml_node& node);
  // Appends the children that are not empty.
  void MarshalXML(pugi::xml_node& node) const;
  bool empty() const { return UIN.empty() && ID.empty() && DisplayName.empty(); }
};

// One listed object, also one part of a multipart upload.
struct Object {
  std::string Key;
  std::string ETag;
  std::int64_t Size = 0;
  int PartNumber = 0;
  std::string LastModified;
  std::string StorageClass;
  std::optional<kavrel::zub::Owner> Owner;
  std::string VersionId;
  std::string StorageTier;
  std::string RestoreStatus;

  platform::Status UnmarshalXML(const pugi::xml_node& node);
  // Appends the children that are not empty, in field order.
  void MarshalXML(pugi::xml_node& node) const;
};

struct BucketGetResult final : XmlUnmarshaler {
  std::string Name;
  std::string Prefix;
  std::string Marker;
  std::string NextMarker;
  std::string Delimiter;
  int MaxKeys = 0;
  bool IsTruncated = false;
  std::vector<Object> Contents;
  std::vector<std::string> CommonPrefixes;
  std::string EncodingType;

  std::string_view XMLName() const override { return "ListBucketResult"; }
  platform::Status UnmarshalXML(const pugi::xml_node& root) override;
};

struct BucketHeadOptions final : HeaderSource {
  std::optional<platform::HttpHeaders> XOptionHeader;

  platform::Status EncodeHeaders(HeaderEncoder& headers) const override;
};

struct ExistResult {
  bool exists = false;
  std::optional<platform::Error> err;
};

class BucketService {
 public:
  explicit BucketService(Client* client) : client_(client) {}

  // One page of the listing; `result` is filled (possibly partly) also on error.
  CallResult Get(const Context& ctx, const BucketGetOptions* opt, BucketGetResult& result) const;
  // HEAD of the bucket; only the first options record is used.
  CallResult Head(const Context& ctx, const std::vector<const BucketHeadOptions*>& opt = {}) const;
  // Head without options: 404 reads as absence, any other error is returned.
  ExistResult IsExist(const Context& ctx) const;

 private:
  Client* client_;
};

}  // namespace kavrel::zub
