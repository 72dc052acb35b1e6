#include "zub/bucket.h"

#include "zub/client.h"
#include "zub/internal/pipeline.h"

namespace kavrel::zub {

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

namespace {

// The query of one listing request.
struct ListQuery final : QuerySource {
  const ListRequest& request;
  explicit ListQuery(const ListRequest& r) : request(r) {}
  platform::Status EncodeQuery(QueryEncoder& query) const override {
    query.AddOmit("prefix", request.prefix);
    query.AddOmit("delimiter", request.delimiter);
    query.AddOmit("encoding-type", request.encoding_type);
    query.AddOmit("marker", request.marker);
    query.AddIntOmit("max-keys", request.max_keys);
    return platform::Status::Ok();
  }
};

}  // namespace

platform::Result<BucketInfo> Client::HeadBucket(const Context& ctx) const {
  internal::SendOptions send;
  send.base_url = pipeline_->bucket_url();
  send.uri = "/";
  send.method = "HEAD";
  internal::CallResult call = pipeline_->DoRetry(ctx, send);
  if (!call.ok()) return call.ErrorWithReply();
  BucketInfo info;
  info.reply = call.ReplyOrEmpty();
  info.arch = info.reply.headers.Value("X-Zub-Bucket-Arch");
  return info;
}

platform::Result<Reply> Client::ListObjects(const Context& ctx, const ListRequest& request,
                                            ListPage& page) const {
  const ListQuery query(request);
  internal::SendOptions send;
  send.base_url = pipeline_->bucket_url();
  send.uri = "/";
  send.method = "GET";
  send.query = &query;
  send.result_writer = [&page](std::string_view body) { return page.Load(body); };
  send.max_reply_bytes = kMaxListReplyBytes;
  internal::CallResult call = pipeline_->DoRetry(ctx, send);
  if (!call.ok()) return call.ErrorWithReply();
  return call.ReplyOrEmpty();
}

}  // namespace kavrel::zub
