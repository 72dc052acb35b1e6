#include "zub/bucket.h"

namespace kavrel::zub {

platform::Status BucketGetOptions::EncodeQuery(QueryEncoder& query) const {
  query.AddOmit("prefix", Prefix);
  query.AddOmit("delimiter", Delimiter);
  query.AddOmit("encoding-type", EncodingType);
  query.AddOmit("marker", Marker);
  query.AddIntOmit("max-keys", MaxKeys);
  return platform::Status::Ok();
}

platform::Status BucketGetOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddSet(XOptionHeader);
  return platform::Status::Ok();
}

platform::Status BucketHeadOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddSet(XOptionHeader);
  return platform::Status::Ok();
}

platform::Status Owner::UnmarshalXML(const pugi::xml_node& node) {
  UIN = xmlText(node, "uin");
  ID = xmlText(node, "ID");
  DisplayName = xmlText(node, "DisplayName");
  return platform::Status::Ok();
}

void Owner::MarshalXML(pugi::xml_node& node) const {
  xmlAddOmit(node, "uin", UIN);
  xmlAddOmit(node, "ID", ID);
  xmlAddOmit(node, "DisplayName", DisplayName);
}

platform::Status Object::UnmarshalXML(const pugi::xml_node& node) {
  Key = xmlText(node, "Key");
  ETag = xmlText(node, "ETag");
  KAVREL_RETURN_IF_ERROR(xmlInt64(node, "Size", Size));
  KAVREL_RETURN_IF_ERROR(xmlInt(node, "PartNumber", PartNumber));
  LastModified = xmlText(node, "LastModified");
  StorageClass = xmlText(node, "StorageClass");
  if (pugi::xml_node owner = node.child("Owner")) {
    Owner.emplace();
    KAVREL_RETURN_IF_ERROR(Owner->UnmarshalXML(owner));
  }
  VersionId = xmlText(node, "VersionId");
  StorageTier = xmlText(node, "StorageTier");
  RestoreStatus = xmlText(node, "RestoreStatus");
  return platform::Status::Ok();
}

void Object::MarshalXML(pugi::xml_node& node) const {
  xmlAddOmit(node, "Key", Key);
  xmlAddOmit(node, "ETag", ETag);
  xmlAddOmit(node, "Size", Size);
  xmlAddOmit(node, "PartNumber", static_cast<std::int64_t>(PartNumber));
  xmlAddOmit(node, "LastModified", LastModified);
  xmlAddOmit(node, "StorageClass", StorageClass);
  if (Owner) {
    pugi::xml_node owner = node.append_child("Owner");
    Owner->MarshalXML(owner);
  }
  xmlAddOmit(node, "VersionId", VersionId);
  xmlAddOmit(node, "StorageTier", StorageTier);
  xmlAddOmit(node, "RestoreStatus", RestoreStatus);
}

platform::Status BucketGetResult::UnmarshalXML(const pugi::xml_node& root) {
  Name = xmlText(root, "Name");
  Prefix = xmlText(root, "Prefix");
  Marker = xmlText(root, "Marker");
  NextMarker = xmlText(root, "NextMarker");
  Delimiter = xmlText(root, "Delimiter");
  KAVREL_RETURN_IF_ERROR(xmlInt(root, "MaxKeys", MaxKeys));
  KAVREL_RETURN_IF_ERROR(xmlBool(root, "IsTruncated", IsTruncated));
  for (pugi::xml_node item : root.children("Contents")) {
    Object object;
    KAVREL_RETURN_IF_ERROR(object.UnmarshalXML(item));
    Contents.push_back(std::move(object));
  }
  for (pugi::xml_node group : root.children("CommonPrefixes")) {
    for (pugi::xml_node prefix : group.children("Prefix")) {
      CommonPrefixes.emplace_back(prefix.text().get());
    }
  }
  EncodingType = xmlText(root, "EncodingType");
  return platform::Status::Ok();
}

CallResult BucketService::Get(const Context& ctx, const BucketGetOptions* opt,
                              BucketGetResult& result) const {
  result = BucketGetResult{};
  sendOptions send;
  send.baseURL = client_->BaseURL.BucketURL;
  send.uri = "/";
  send.method = "GET";
  send.optQuery = opt;
  send.optHeader = opt;
  send.result = &result;
  send.maxReplyBytes = kMaxListReplyBytes;
  return client_->doRetry(ctx, send);
}

CallResult BucketService::Head(const Context& ctx,
                               const std::vector<const BucketHeadOptions*>& opt) const {
  sendOptions send;
  send.baseURL = client_->BaseURL.BucketURL;
  send.uri = "/";
  send.method = "HEAD";
  if (!opt.empty()) send.optHeader = opt.front();
  return client_->doRetry(ctx, send);
}

ExistResult BucketService::IsExist(const Context& ctx) const {
  CallResult head = Head(ctx);
  if (head.ok()) return {true, std::nullopt};
  if (head.err->kind() == platform::ErrorKind::kNotFound) return {false, std::nullopt};
  return {false, head.err};
}

}  // namespace kavrel::zub
