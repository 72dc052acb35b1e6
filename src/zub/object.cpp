/*
 * Builds and sends the requests that check for an object and upload one, either from a stream or
 * from an open local file. Client's public methods call ObjectService, which fills a SendOptions
 * record and gives it to the pipeline, then turn the CallResult into a Result. The option records
 * take part by writing their own headers when the pipeline encodes the request. An upload works on
 * a private copy of the caller's options, because the content length and the endpoint may be
 * filled in or replaced along the way.
 */
#include "zub/object.h"

#include <fmt/format.h>

#include "platform/encoding.h"
#include "zub/client.h"
#include "zub/internal/object_service.h"
#include "zub/internal/tee_reader.h"
#include "zub/upload_parts.h"

namespace kavrel::zub {

platform::Status ACLHeaderOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddOmit("x-zub-acl", x_zub_acl);
  headers.AddOmit("x-zub-grant-read", x_zub_grant_read);
  headers.AddOmit("x-zub-grant-write", x_zub_grant_write);
  headers.AddOmit("x-zub-grant-full-control", x_zub_grant_full_control);
  headers.AddOmit("x-zub-grant-read-acp", x_zub_grant_read_acp);
  headers.AddOmit("x-zub-grant-write-acp", x_zub_grant_write_acp);
  return platform::Status::Ok();
}

platform::Status ObjectPutHeaderOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddOmit("Cache-Control", cache_control);
  headers.AddOmit("Content-Disposition", content_disposition);
  headers.AddOmit("Content-Encoding", content_encoding);
  headers.AddOmit("Content-Type", content_type);
  headers.AddOmit("Content-MD5", content_md5);
  // Pipeline::NewRequest reads this header back to learn the length of a streamed body. If it is
  // missing or "0", the body is sent chunked.
  headers.AddIntOmit("Content-Length", content_length);
  headers.AddOmit("Content-Language", content_language);
  headers.AddOmit("Expect", expect);
  headers.AddOmit("Expires", expires);
  headers.AddOmit("x-zub-content-sha1", x_zub_content_sha1);
  headers.AddSet(x_zub_meta_xxx);
  headers.AddOmit("x-zub-storage-class", x_zub_storage_class);
  headers.AddOmit("x-zub-server-side-encryption", x_zub_server_side_encryption);
  headers.AddOmit("x-zub-server-side-encryption-customer-algorithm", x_zub_sse_customer_algo);
  headers.AddOmit("x-zub-server-side-encryption-customer-key", x_zub_sse_customer_key);
  headers.AddOmit("x-zub-server-side-encryption-customer-key-MD5", x_zub_sse_customer_key_md5);
  headers.AddSet(x_option_header);
  headers.AddIntOmit("x-zub-traffic-limit", x_zub_traffic_limit);
  return platform::Status::Ok();
}

// Embedded records that are not set add no headers. The first one that fails ends the encoding
// with its error.
platform::Status ObjectPutOptions::EncodeHeaders(HeaderEncoder& headers) const {
  if (acl_header_options) KAVREL_RETURN_IF_ERROR(acl_header_options->EncodeHeaders(headers));
  if (object_put_header_options) {
    KAVREL_RETURN_IF_ERROR(object_put_header_options->EncodeHeaders(headers));
  }
  return platform::Status::Ok();
}

ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt) {
  ObjectPutOptions res;
  res.acl_header_options.emplace();
  res.object_put_header_options.emplace();
  // Both records were created above, so callers such as Put can dereference them without a check
  // even when no options were given.
  if (opt == nullptr) return res;
  if (opt->acl_header_options) res.acl_header_options = *opt->acl_header_options;
  if (opt->object_put_header_options) {
    res.object_put_header_options = *opt->object_put_header_options;
    // std::optional<HttpHeaders> copies the two header sets entry by entry.
  }
  res.inner_switch_url = opt->inner_switch_url;
  return res;
}

namespace internal {

// The slash stays outside the encoding so that the result parses as a path. Encoding the key keeps
// a "?" in it from being taken as the start of the query when NewRequest parses the URI.
std::string ObjectPath(std::string_view key) {
  return "/" + platform::PercentEncode(key, platform::kUriComponent);
}

CallResult ObjectService::Head(const Context& ctx, const std::string& key) const {
  SendOptions send;
  send.base_url = pipeline_.bucket_url();
  send.uri = ObjectPath(key);
  send.method = "HEAD";
  return pipeline_.DoRetry(ctx, send);
}

// Works out the length and progress total once, then lets SendBodyWithRetries call the lambda for
// each attempt. A null reader or a failed length check returns before anything is sent.
CallResult ObjectService::Put(const Context& ctx, const std::string& key,
                              std::shared_ptr<Reader> reader, const ObjectPutOptions* opt) const {
  if (!reader) return {nullptr, platform::Error("reader is nil")};
  if (platform::Status limit = CheckReaderLen(*reader); !limit.ok()) {
    return {nullptr, limit.error()};
  }
  ObjectPutOptions options = CloneObjectPutOptions(opt);
  auto& header_options = *options.object_put_header_options;

  std::int64_t total = 0;
  auto length = GetReaderLen(*reader);
  // A reader of 100 bytes that declares its length, with content_length left at 0, gives a total
  // of 100 and a Content-Length of 100. A length set by the caller is kept.
  if (length.ok()) {
    total = length.value();
    if (header_options.content_length == 0 && reader->DeclaresLength()) {
      header_options.content_length = total;
    }
  } else if (header_options.listener) {
    // The reader cannot tell its length, so progress needs the caller's figure as its total, and
    // without one the put fails. With no listener the upload goes on with a total of 0.
    total = header_options.content_length;
    if (total == 0) return {nullptr, length.error()};
  }

  std::optional<URL> endpoint =
      options.inner_switch_url ? options.inner_switch_url : pipeline_.bucket_url();
  return pipeline_.SendBodyWithRetries(
      ctx, *reader, std::move(endpoint), [&](const std::optional<URL>& url) {
        SendOptions send;
        send.base_url = url;
        send.uri = ObjectPath(key);
        send.method = "PUT";
        // Digest and TeeReader are made anew for each attempt, so that the CRC and the progress
        // count start over with the resent body. The digest stays null when the CRC check is off.
        std::shared_ptr<Writer> digest;
        if (pipeline_.config().enable_crc) digest = std::make_shared<Crc64Digest>();
        send.body = std::make_shared<TeeReader>(reader, digest, total, header_options.listener);
        // Points at the local copy, which outlives the sends because they all finish inside this
        // call.
        send.headers = &options;
        return send;
      });
}

namespace {

// A put of a whole local file is tried this many times, each from the start
// of the file, on top of the request's own attempts.
constexpr int kPutFileAttempts = 3;

}  // namespace

// Moves the endpoint only when no reply came or the reply has no request id. It starts from the
// bucket URL each time, so a second failure gives the same host again.
void ObjectService::SwitchHostAfter(const CallResult& failed, std::optional<URL>& endpoint) const {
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
  if (options.object_put_header_options->content_length == 0) {
    options.object_put_header_options->content_length = file->size();
  }
  CallResult last;
  (void)platform::RunWithRetries(ctx, pipeline_.sleeper(), platform::RetryPolicy(kPutFileAttempts),
                                 [&](int) -> platform::Status {
                                   // Each try gets a new body over the same open file, while Put
                                   // runs its own attempts inside. With retry.count at 3, a
                                   // seekable body can go out up to 3 × 3 = 9 times.
                                   last = Put(ctx, key, std::make_shared<LocalFileBody>(file),
                                              &options);
                                   if (last.ok()) return platform::Status::Ok();
                                   SwitchHostAfter(last, options.inner_switch_url);
                                   return *last.err;
                                 });
  // The last CallResult is returned instead of the retry outcome because it also carries the
  // reply.
  return last;
}

}  // namespace internal

// A failure keeps whatever reply came with it, through ErrorWithReply.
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
