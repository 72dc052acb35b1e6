// Object operations of the storage side: head, get, put and delete of one
// object.
#include "emulator/zub_ops.h"

namespace kavrel::emulator::internal {
namespace {

// Serves head, get, put and delete of one object out of the store. Head and get build the same
// headers from the object's metadata through one helper, so the two answers agree. Each handler
// returns its errors before it changes the reply.
void AddObjectHeaders(ZubReply& r, const ZubObjectMeta& m) {
  r.Header("ETag", "\"" + m.etag.str() + "\"");
  r.Header("Last-Modified", HttpDate(m.mtime));
  r.Header("Content-Type",
           m.content_type().empty() ? "application/octet-stream" : std::string(m.content_type()));
  r.Header("X-Zub-Object-Type", "normal");
  r.Header("X-Zub-Storage-Class", "STANDARD");
  r.has_crc = true;
  r.crc = m.crc64;
}

}  // namespace

std::optional<ZubError> HeadObject(ZubOperation& op, ZubReply& reply) {
  // Checked first so that a missing bucket is not reported as a missing key.
  if (!op.store.BucketPns(op.target.bucket)) return NoSuchBucket();
  const auto m = op.store.Head(op.target.bucket, op.target.key);
  if (!m) return NoSuchKey();
  AddObjectHeaders(reply, *m);
  // Announces the object's length although no body is sent.
  reply.head_length = m->size;
  return std::nullopt;
}

std::optional<ZubError> GetObject(ZubOperation& op, ZubReply& reply) {
  // An object already read for an anonymous request is moved out and used, which saves a second
  // read from the store.
  auto m = op.public_object ? std::move(op.public_object)
                            : op.store.Get(op.target.bucket, op.target.key);
  // The bucket is looked up only after a miss, to choose between the two errors.
  if (!m) return op.store.BucketPns(op.target.bucket) ? NoSuchKey() : NoSuchBucket();
  // In discard mode only the metadata remains, so a get is refused, while a head still answers.
  if (m->first.body && m->first.body->discarded) {
    return ZubError{501, "NotImplemented", "The emulator keeps no object data (discard mode)."};
  }
  AddObjectHeaders(reply, m->first);
  reply.body = std::move(m->second);
  return std::nullopt;
}

std::optional<ZubError> PutObject(ZubOperation& op, ZubReply& reply) {
  if (auto error = op.ReadBody(op.options.zub_max_body)) return error;
  auto result = op.store.Put(op.target.bucket, op.target.key, std::move(op.body),
                             op.ex.Header("Content-Type").value_or(""),
                             op.ex.Header("x-zub-acl").value_or(""), op.now);
  // Leaves the moved-from body defined as empty for the request record.
  op.body.clear();
  if (auto* e = std::get_if<ZubError>(&result)) return *e;
  const auto& m = std::get<ZubObjectMeta>(result);
  reply.Header("ETag", "\"" + m.etag.str() + "\"");
  reply.has_crc = true;
  reply.crc = m.crc64;
  return std::nullopt;
}

std::optional<ZubError> DeleteObject(ZubOperation& op, ZubReply& reply) {
  if (!op.store.BucketPns(op.target.bucket)) return NoSuchBucket();
  if (op.store.IsSynthetic(op.target.bucket)) {
    return ZubError{403, "AccessDenied", "The bucket is synthetic and read-only."};
  }
  // The outcome is not looked at: the reply is 204 whether or not the key existed.
  op.store.Delete(op.target.bucket, op.target.key);
  reply.status = 204;
  return std::nullopt;
}

}  // namespace kavrel::emulator::internal
