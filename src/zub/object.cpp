#include "zub/object.h"

#include <fmt/format.h>

#include "zub/client.h"
#include "zub/internal/object_service.h"
#include "zub/internal/tee_reader.h"
#include "zub/upload_parts.h"

namespace kavrel::zub {

platform::Status ACLHeaderOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddOmit("x-zub-acl", XZubACL);
  headers.AddOmit("x-zub-grant-read", XZubGrantRead);
  headers.AddOmit("x-zub-grant-write", XZubGrantWrite);
  headers.AddOmit("x-zub-grant-full-control", XZubGrantFullControl);
  headers.AddOmit("x-zub-grant-read-acp", XZubGrantReadACP);
  headers.AddOmit("x-zub-grant-write-acp", XZubGrantWriteACP);
  return platform::Status::Ok();
}

platform::Status ObjectPutHeaderOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddOmit("Cache-Control", CacheControl);
  headers.AddOmit("Content-Disposition", ContentDisposition);
  headers.AddOmit("Content-Encoding", ContentEncoding);
  headers.AddOmit("Content-Type", ContentType);
  headers.AddOmit("Content-MD5", ContentMD5);
  headers.AddIntOmit("Content-Length", ContentLength);
  headers.AddOmit("Content-Language", ContentLanguage);
  headers.AddOmit("Expect", Expect);
  headers.AddOmit("Expires", Expires);
  headers.AddOmit("x-zub-content-sha1", XZubContentSHA1);
  headers.AddSet(XZubMetaXXX);
  headers.AddOmit("x-zub-storage-class", XZubStorageClass);
  headers.AddOmit("x-zub-server-side-encryption", XZubServerSideEncryption);
  headers.AddOmit("x-zub-server-side-encryption-customer-algorithm", XZubSSECustomerAlgo);
  headers.AddOmit("x-zub-server-side-encryption-customer-key", XZubSSECustomerKey);
  headers.AddOmit("x-zub-server-side-encryption-customer-key-MD5", XZubSSECustomerKeyMD5);
  headers.AddSet(XOptionHeader);
  headers.AddIntOmit("x-zub-traffic-limit", XZubTrafficLimit);
  return platform::Status::Ok();
}

platform::Status ObjectPutOptions::EncodeHeaders(HeaderEncoder& headers) const {
  if (ACLHeaderOptions) KAVREL_RETURN_IF_ERROR(ACLHeaderOptions->EncodeHeaders(headers));
  if (ObjectPutHeaderOptions) {
    KAVREL_RETURN_IF_ERROR(ObjectPutHeaderOptions->EncodeHeaders(headers));
  }
  return platform::Status::Ok();
}

ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt) {
  ObjectPutOptions res;
  res.ACLHeaderOptions.emplace();
  res.ObjectPutHeaderOptions.emplace();
  if (opt == nullptr) return res;
  if (opt->ACLHeaderOptions) res.ACLHeaderOptions = *opt->ACLHeaderOptions;
  if (opt->ObjectPutHeaderOptions) {
    res.ObjectPutHeaderOptions = *opt->ObjectPutHeaderOptions;
    // std::optional<HttpHeaders> copies the two header sets entry by entry.
  }
  res.innerSwitchURL = opt->innerSwitchURL;
  return res;
}

namespace internal {

std::string ObjectPath(std::string_view key) { return "/" + encodeURIComponent(key); }

CallResult ObjectService::Head(const Context& ctx, const std::string& key) const {
  SendOptions send;
  send.base_url = pipeline_.bucket_url();
  send.uri = ObjectPath(key);
  send.method = "HEAD";
  return pipeline_.DoRetry(ctx, send);
}

CallResult ObjectService::Put(const Context& ctx, const std::string& key,
                              std::shared_ptr<Reader> reader, const ObjectPutOptions* opt) const {
  if (!reader) return {nullptr, platform::Error("reader is nil")};
  if (platform::Status limit = CheckReaderLen(*reader); !limit.ok()) {
    return {nullptr, limit.error()};
  }
  ObjectPutOptions options = CloneObjectPutOptions(opt);
  auto& header_options = *options.ObjectPutHeaderOptions;

  std::int64_t total = 0;
  auto length = GetReaderLen(*reader);
  if (length.ok()) {
    total = length.value();
    if (header_options.ContentLength == 0 && reader->DeclaresLength()) {
      header_options.ContentLength = total;
    }
  } else if (header_options.Listener) {
    total = header_options.ContentLength;
    if (total == 0) return {nullptr, length.error()};
  }

  std::optional<URL> endpoint =
      options.innerSwitchURL ? options.innerSwitchURL : pipeline_.bucket_url();
  return pipeline_.SendBodyWithRetries(
      ctx, *reader, std::move(endpoint), [&](const std::optional<URL>& url) {
        SendOptions send;
        send.base_url = url;
        send.uri = ObjectPath(key);
        send.method = "PUT";
        std::shared_ptr<Writer> digest;
        if (pipeline_.config().enable_crc) digest = std::make_shared<Crc64Digest>();
        send.body = std::make_shared<teeReader>(reader, digest, total, header_options.Listener);
        send.headers = &options;
        return send;
      });
}

namespace {

// A put of a whole local file is tried this many times, each from the start
// of the file, on top of the request's own attempts.
constexpr int kPutFileAttempts = 3;

}  // namespace

void ObjectService::SwitchHostAfter(const CallResult& failed,
                                    std::optional<URL>& endpoint) const {
  if (pipeline_.config().retry.auto_switch_host && pipeline_.bucket_url() &&
      (!failed.resp || failed.resp->Header().Value("X-Zub-Request-Id").empty())) {
    endpoint = ToSwitchHost(*pipeline_.bucket_url());
  }
}

CallResult ObjectService::PutFromLocalFile(const Context& ctx, const std::string& key,
                                           const std::shared_ptr<const LocalFile>& file,
                                           const ObjectPutOptions* opt) const {
  ObjectPutOptions options = CloneObjectPutOptions(opt);
  // The length taken when the file was opened, as a put of the path declares
  // the file's size.
  if (options.ObjectPutHeaderOptions->ContentLength == 0) {
    options.ObjectPutHeaderOptions->ContentLength = file->size();
  }
  CallResult last;
  (void)platform::RunWithRetries(
      ctx, pipeline_.sleeper(), platform::RetryPolicy(kPutFileAttempts),
      [&](int) -> platform::Status {
        last = Put(ctx, key, std::make_shared<LocalFileBody>(file), &options);
        if (last.ok()) return platform::Status::Ok();
        SwitchHostAfter(last, options.innerSwitchURL);
        return *last.err;
      });
  return last;
}

}  // namespace internal

platform::Result<Reply> Client::HeadObject(const Context& ctx, const std::string& key) const {
  internal::CallResult call = object_->Head(ctx, key);
  if (!call.ok()) return call.ErrorWithReply();
  return call.ReplyOrEmpty();
}

platform::Result<Reply> Client::PutObject(const Context& ctx, const std::string& key,
                                          std::shared_ptr<Reader> body,
                                          const ObjectPutOptions* options) const {
  internal::CallResult call = object_->Put(ctx, key, std::move(body), options);
  if (!call.ok()) return call.ErrorWithReply();
  return call.ReplyOrEmpty();
}

}  // namespace kavrel::zub
