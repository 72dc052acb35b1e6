// The records of listed objects: an object's owner, and one listed object,
// which is also the shape of one part of a multipart upload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "zub/xml.h"

namespace kavrel::zub {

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

}  // namespace kavrel::zub
