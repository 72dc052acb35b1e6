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
  std::string uin;  // element "uin"
  std::string id;
  std::string display_name;

  platform::Status UnmarshalXML(const pugi::xml_node& node);
  // Appends the children that are not empty.
  void MarshalXML(pugi::xml_node& node) const;
  bool empty() const { return uin.empty() && id.empty() && display_name.empty(); }
};

// One listed object, also one part of a multipart upload.
struct Object {
  std::string key;
  std::string etag;
  std::int64_t size = 0;
  int part_number = 0;
  std::string last_modified;
  std::string storage_class;
  std::optional<kavrel::zub::Owner> owner;
  std::string version_id;
  std::string storage_tier;
  std::string restore_status;

  platform::Status UnmarshalXML(const pugi::xml_node& node);
  // Appends the children that are not empty, in field order.
  void MarshalXML(pugi::xml_node& node) const;
};

}  // namespace kavrel::zub
