/*
 * Converts owner and object records to and from XML, and sends the two bucket-level requests, a
 * HEAD and a listing GET. Both requests fill a SendOptions for the path "/" on the bucket's
 * endpoint and hand it to the pipeline's DoRetry, which makes the attempts. A failure comes back
 * as an error that still carries the reply if one came. A listing's body goes into the caller's
 * page, while its status and headers are returned.
 */
#include "zub/bucket.h"

#include <utility>

#include "zub/client.h"
#include "zub/internal/pipeline.h"

namespace kavrel::zub {

platform::Status Owner::UnmarshalXML(const pugi::xml_node& node) {
  uin = XmlText(node, "uin");
  id = XmlText(node, "ID");
  display_name = XmlText(node, "DisplayName");
  return platform::Status::Ok();
}

void Owner::MarshalXML(pugi::xml_node& node) const {
  XmlAddOmit(node, "uin", uin);
  XmlAddOmit(node, "ID", id);
  XmlAddOmit(node, "DisplayName", display_name);
}

platform::Status Object::UnmarshalXML(const pugi::xml_node& node) {
  key = XmlText(node, "Key");
  etag = XmlText(node, "ETag");
  // A number that fails to decode ends the method here: the fields above are already set, those
  // below keep their earlier values.
  KAVREL_RETURN_IF_ERROR(XmlInt64(node, "Size", size));
  KAVREL_RETURN_IF_ERROR(XmlInt(node, "PartNumber", part_number));
  last_modified = XmlText(node, "LastModified");
  storage_class = XmlText(node, "StorageClass");
  if (pugi::xml_node owner_node = node.child("Owner")) {
    // Engaged only when the element exists, so MarshalXML can tell a missing owner from one whose
    // fields are all empty.
    owner.emplace();
    KAVREL_RETURN_IF_ERROR(owner->UnmarshalXML(owner_node));
  }
  version_id = XmlText(node, "VersionId");
  storage_tier = XmlText(node, "StorageTier");
  restore_status = XmlText(node, "RestoreStatus");
  return platform::Status::Ok();
}

void Object::MarshalXML(pugi::xml_node& node) const {
  XmlAddOmit(node, "Key", key);
  XmlAddOmit(node, "ETag", etag);
  XmlAddOmit(node, "Size", size);
  XmlAddOmit(node, "PartNumber", static_cast<std::int64_t>(part_number));
  XmlAddOmit(node, "LastModified", last_modified);
  XmlAddOmit(node, "StorageClass", storage_class);
  if (owner) {
    pugi::xml_node owner_node = node.append_child("Owner");
    owner->MarshalXML(owner_node);
  }
  XmlAddOmit(node, "VersionId", version_id);
  XmlAddOmit(node, "StorageTier", storage_tier);
  XmlAddOmit(node, "RestoreStatus", restore_status);
}

namespace {

// The query of one listing request.
struct ListQuery final : QuerySource {
  // Held by reference, so the request must outlive the query; in ListObjects both last until
  // DoRetry has returned.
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
  // Looked up in the stored reply, so `info.reply` has to be filled first.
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
  // The page keeps the body it decodes: no copy of the reply.
  send.result_taker = [&page](std::string&& body) { return page.LoadOwned(std::move(body)); };
  // Replaces the default cap of 1 MiB (1 << 20 bytes), which suits only small replies; a body
  // beyond the cap fails the request.
  send.max_reply_bytes = kMaxListReplyBytes;
  internal::CallResult call = pipeline_->DoRetry(ctx, send);
  if (!call.ok()) return call.ErrorWithReply();
  return call.ReplyOrEmpty();
}

}  // namespace kavrel::zub
