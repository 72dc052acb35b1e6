#include "zub/object.h"

#include <fmt/format.h>

#include "zub/tee_reader.h"
#include "zub/upload_parts.h"

namespace kavrel::zub {
namespace {

// Readers whose length Put declares as Content-Length.
bool DeclaresLength(const Reader& reader) {
  return dynamic_cast<const FileReader*>(&reader) != nullptr ||
         dynamic_cast<const StringReader*>(&reader) != nullptr ||
         dynamic_cast<const BufferReader*>(&reader) != nullptr;
}

}  // namespace

std::string objectPath(std::string_view key) { return "/" + encodeURIComponent(key); }

platform::Status ObjectHeadOptions::EncodeHeaders(HeaderEncoder& headers) const {
  headers.AddOmit("If-Modified-Since", IfModifiedSince);
  headers.AddOmit("x-zub-server-side-encryption-customer-algorithm", XZubSSECustomerAglo);
  headers.AddOmit("x-zub-server-side-encryption-customer-key", XZubSSECustomerKey);
  headers.AddOmit("x-zub-server-side-encryption-customer-key-MD5", XZubSSECustomerKeyMD5);
  headers.AddSet(XOptionHeader);
  return platform::Status::Ok();
}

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
  headers.AddOmit("x-zub-server-side-encryption-customer-algorithm", XZubSSECustomerAglo);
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

CallResult ObjectService::Head(const Context& ctx, const std::string& key,
                               const ObjectHeadOptions* opt,
                               const std::vector<std::string>& versionId) const {
  if (versionId.size() > 1) return {nullptr, platform::Error("wrong params")};
  sendOptions send;
  send.baseURL = client_->BaseURL.BucketURL;
  send.uri = versionId.size() == 1
                 ? fmt::format("/{}?versionId={}", encodeURIComponent(key), versionId.front())
                 : objectPath(key);
  send.method = "HEAD";
  send.optHeader = opt;
  CallResult res = client_->doRetry(ctx, send);
  if (res.resp && res.resp->Header().Value("X-Zub-Object-Type") == "appendable") {
    res.resp->Http.headers.Add("X-Zub-Next-Append-Position",
                               res.resp->Header().Value("Content-Length"));
  }
  return res;
}

CallResult ObjectService::Put(const Context& ctx, const std::string& key,
                              std::shared_ptr<Reader> reader, const ObjectPutOptions* opt) const {
  if (!reader) return {nullptr, platform::Error("reader is nil")};
  if (platform::Status limit = CheckReaderLen(*reader); !limit.ok()) {
    return {nullptr, limit.error()};
  }
  ObjectPutOptions options = CloneObjectPutOptions(opt);
  auto& headerOptions = *options.ObjectPutHeaderOptions;

  std::int64_t total = 0;
  auto length = GetReaderLen(*reader);
  if (length.ok()) {
    total = length.value();
    if (headerOptions.ContentLength == 0 && DeclaresLength(*reader)) {
      headerOptions.ContentLength = total;
    }
  } else if (headerOptions.Listener) {
    total = headerOptions.ContentLength;
    if (total == 0) return {nullptr, length.error()};
  }

  std::optional<URL> endpoint =
      options.innerSwitchURL ? options.innerSwitchURL : client_->BaseURL.BucketURL;
  return client_->sendBodyWithRetries(
      ctx, *reader, std::move(endpoint), [&](const std::optional<URL>& url) {
        sendOptions send;
        send.baseURL = url;
        send.uri = objectPath(key);
        send.method = "PUT";
        std::shared_ptr<Writer> digest;
        if (client_->Conf.EnableCRC) digest = std::make_shared<Crc64Digest>();
        send.body = std::make_shared<teeReader>(reader, digest, total, headerOptions.Listener);
        send.optHeader = &options;
        return send;
      });
}

namespace {

// A put of a whole local file is tried this many times, each from the start
// of the file, on top of the request's own attempts.
constexpr int kPutFileAttempts = 3;

}  // namespace

// The endpoint of the next try of a whole put after `failed`: the
// alternative host when host switching is on and no reply carried a
// request id.
void ObjectService::switchHostAfter(const CallResult& failed, ObjectPutOptions& options) const {
  if (client_->Conf.RetryOpt.AutoSwitchHost && client_->BaseURL.BucketURL &&
      (!failed.resp || failed.resp->Header().Value("X-Zub-Request-Id").empty())) {
    options.innerSwitchURL = toSwitchHost(*client_->BaseURL.BucketURL);
  }
}

CallResult ObjectService::PutFromFile(const Context& ctx, const std::string& key,
                                      const std::string& path, const ObjectPutOptions* opt) const {
  ObjectPutOptions options = CloneObjectPutOptions(opt);
  CallResult last;
  std::optional<platform::Error> openError;
  // A file that cannot be opened ends the tries.
  platform::RetryPolicy policy(kPutFileAttempts);
  policy.RetryIf([&](const platform::Error&) { return !openError; });
  (void)platform::RunWithRetries(ctx, client_->sleeper(), policy, [&](int) -> platform::Status {
    auto file = FileReader::Open(path);
    if (!file.ok()) {
      openError = file.error();
      return file.error();
    }
    std::shared_ptr<Reader> reader = std::move(file).value();
    last = Put(ctx, key, reader, &options);
    (void)reader->Close();
    if (last.ok()) return platform::Status::Ok();
    switchHostAfter(last, options);
    return *last.err;
  });
  if (openError) return {last.resp, *openError};
  return last;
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
  (void)platform::RunWithRetries(ctx, client_->sleeper(), platform::RetryPolicy(kPutFileAttempts),
                                 [&](int) -> platform::Status {
                                   last = Put(ctx, key, std::make_shared<localFileBody>(file),
                                              &options);
                                   if (last.ok()) return platform::Status::Ok();
                                   switchHostAfter(last, options);
                                   return *last.err;
                                 });
  return last;
}

}  // namespace kavrel::zub
