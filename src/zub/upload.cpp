#include "zub/upload.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kavrel::zub {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// The service may take a while to assemble a large object, but the
// completion must not wait for ever.
constexpr std::chrono::minutes kCompleteTimeout{10};
// A service that keeps saying "truncated" cannot list more parts than an
// upload can have.
constexpr std::size_t kMaxListedParts = 10000;

// The reply's CRC-64 header read as a decimal unsigned 64-bit number: 0 and a
// parse error when it is absent or malformed.
struct crcHeader {
  std::string raw;
  std::uint64_t value = 0;
  std::optional<std::string> err;
};

crcHeader readCrcHeader(const Response& resp) {
  crcHeader out;
  out.raw = resp.Header().Value("x-zub-hash-crc64ecma");
  auto [value, err] = ParseUint64(out.raw);
  out.value = value;
  out.err = std::move(err);
  return out;
}

// Lower-case hex MD5 of bytes [offset, offset + size) of the file (fewer when
// the file ends first).
Result<std::string> md5OfRange(const LocalFile& file, std::int64_t offset, std::int64_t size) {
  constexpr std::size_t kStep = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kStep]);
  platform::Hasher md5(platform::HashAlgorithm::kMd5);
  std::int64_t done = 0;
  while (done < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(size - done, kStep));
    KAVREL_ASSIGN_OR_RETURN(std::size_t n, file.ReadAt(buffer.get(), want, offset + done));
    if (n == 0) break;
    md5.Update(std::string_view(buffer.get(), n));
    done += static_cast<std::int64_t>(n);
  }
  return platform::HexEncode(md5.Finish());
}

void notify(const std::shared_ptr<ProgressListener>& listener, const ProgressEvent& event) {
  if (listener) listener->ProgressChangedCallback(event);
}

// The threads of one multipart upload. Whatever way Upload returns, the
// queues are shut and every thread is joined first.
class uploadThreads {
 public:
  uploadThreads(boundedQueue<Jobs>& jobs, boundedQueue<Results>& results)
      : jobs_(jobs), results_(results) {}
  ~uploadThreads() {
    jobs_.Abort();
    results_.Close();
    Join();
  }
  uploadThreads(const uploadThreads&) = delete;
  uploadThreads& operator=(const uploadThreads&) = delete;

  // False when the system refused another thread.
  template <class F>
  bool Start(F&& body) {
    try {
      threads_.emplace_back(std::forward<F>(body));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  boundedQueue<Jobs>& jobs_;
  boundedQueue<Results>& results_;
  std::vector<std::thread> threads_;
};

}  // namespace

void worker(const Context& ctx, const ObjectService& object, boundedQueue<Jobs>& jobs,
            boundedQueue<Results>& results) {
  const Client& client = *object.client();
  while (std::optional<Jobs> job = jobs.Pop()) {
    job->Opt.ContentLength = job->Chunk.Size;
    Results res;
    res.PartNumber = job->Chunk.Number;
    // Each part gets job->RetryTimes attempts, with no pause between them;
    // once the caller has given up, another attempt would only fail again.
    platform::RetryPolicy policy(job->RetryTimes);
    policy.RetryIf([&ctx](const Error&) { return !ctx.Done(); });
    (void)platform::RunWithRetries(ctx, client.sleeper(), policy, [&](int) -> Status {
      auto reader =
          std::make_shared<fileSectionReader>(job->File, job->Chunk.OffSet, job->Chunk.Size);
      CallResult r =
          object.UploadPart(ctx, job->Name, job->UploadId, job->Chunk.Number, reader, &job->Opt);
      (void)reader->Close();
      res.Resp = r.resp;
      res.err = r.err;
      if (r.ok()) return Status::Ok();
      if (client.Conf.RetryOpt.AutoSwitchHost && client.BaseURL.BucketURL &&
          (!r.resp || r.resp->Header().Value("X-Zub-Request-Id").empty())) {
        job->Opt.innerSwitchURL = toSwitchHost(*client.BaseURL.BucketURL);
      }
      return *r.err;
    });
    results.Push(std::move(res));
  }
}

CallResult ObjectService::Upload(const Context& ctx, const std::string& key,
                                 const std::string& filePath, const MultiUploadOptions* opt,
                                 CompleteMultipartUploadResult& result) const {
  if (filePath.empty()) return {nullptr, Error("filePath invalid")};
  auto file = LocalFile::Open(filePath);
  if (!file.ok()) return {nullptr, file.error()};
  return Upload(ctx, key, *file, opt, result);
}

CallResult ObjectService::Upload(const Context& ctx, const std::string& key,
                                 const std::shared_ptr<const LocalFile>& file,
                                 const MultiUploadOptions* opt,
                                 CompleteMultipartUploadResult& result) const {
  const MultiUploadOptions defaults;
  if (opt == nullptr) opt = &defaults;

  // Part size in bytes; a size beyond any file is simply one part.
  std::int64_t partSize = opt->PartSize;
  if (partSize > 0) {
    partSize = partSize > std::numeric_limits<std::int64_t>::max() / kMiB
                   ? std::numeric_limits<std::int64_t>::max()
                   : partSize * kMiB;
  }
  auto split = splitSizeIntoChunks(file->size(), partSize);
  if (!split.ok()) return {nullptr, split.error()};
  const std::int64_t size = split->size;
  std::vector<Chunk>& chunks = split->chunks;
  const int partNum = split->count;

  // The whole-file CRC-64, before anything is sent.
  const bool withCrc = client_->Conf.EnableCRC && !opt->DisableChecksum;
  std::uint64_t localCrc = 0;
  if (withCrc) {
    auto crc = crc64OfFile(*file);
    if (!crc.ok()) return {nullptr, crc.error()};
    localCrc = *crc;
  }

  const InitiateMultipartUploadOptions* optIni = opt->OptIni ? &*opt->OptIni : nullptr;

  if (partNum <= 1) {
    std::optional<ObjectPutOptions> putOpt;
    if (optIni != nullptr) {
      putOpt.emplace();
      putOpt->ACLHeaderOptions = optIni->ACLHeaderOptions;
      putOpt->ObjectPutHeaderOptions = optIni->ObjectPutHeaderOptions;
    }
    CallResult put = PutFromLocalFile(ctx, key, file, putOpt ? &*putOpt : nullptr);
    if (!put.ok()) return put;
    result = CompleteMultipartUploadResult{};
    result.Location = fmt::format(
        "{}/{}", client_->BaseURL.BucketURL ? client_->BaseURL.BucketURL->String() : "", key);
    result.Key = key;
    if (put.resp) result.ETag = put.resp->Header().Value("ETag");
    if (withCrc) {
      crcHeader remote = put.resp ? readCrcHeader(*put.resp) : crcHeader{};
      if (remote.value != localCrc) {
        put.err = Error(fmt::format(
            "verification failed, want:{}, return:{}, header:{}", localCrc, remote.value,
            put.resp ? HeaderMapText(put.resp->Header()) : std::string("map[]")));
      }
    }
    return put;
  }

  // The upload id: resume an unfinished upload when asked and its parts
  // check out, otherwise start a new one.
  std::string uploadID;
  bool resumed = false;
  if (opt->CheckPoint) {
    auto id = getResumableUploadID(ctx, key);
    if (id.ok() && !id->empty() && checkUploadedParts(ctx, key, *id, *file, chunks, partNum).ok()) {
      uploadID = *id;
      resumed = true;
    }
  }
  if (!resumed) {
    InitiateMultipartUploadResult ini;
    CallResult started = InitiateMultipartUpload(ctx, key, optIni, ini);
    if (!started.ok()) return {nullptr, started.err};
    // Without an id every part would be sent in vain.
    if (ini.UploadID.empty()) {
      return {nullptr, Error("InitiateMultipartUpload returned no UploadId")};
    }
    uploadID = ini.UploadID;
  }

  boundedQueue<Jobs> jobs(kJobQueueCapacity);
  boundedQueue<Results> results(kResultQueueCapacity);
  uploadThreads threads(jobs, results);
  const int poolSize = std::max(1, opt->ThreadPoolSize);
  for (int i = 0; i < poolSize; ++i) {
    if (!threads.Start([&] { worker(ctx, *this, jobs, results); })) {
      return {nullptr, Error("cannot start an upload worker thread")};
    }
  }

  CompleteMultipartUploadOptions completeOpt;
  std::shared_ptr<ProgressListener> listener;
  if (optIni != nullptr) {
    if (auto headers = deliverInitOptions(optIni); headers.ok()) {
      completeOpt.XOptionHeader = std::move(headers).value();
    }
    if (optIni->ObjectPutHeaderOptions) listener = optIni->ObjectPutHeaderOptions->Listener;
  }
  notify(listener, newProgressEvent(ProgressEventType::ProgressStartedEvent, 0, 0, size));

  // The producer queues every part the service does not hold yet.
  const bool started = threads.Start([&] {
    for (const Chunk& chunk : chunks) {
      if (chunk.Done) continue;
      Jobs job;
      job.Name = key;
      job.UploadId = uploadID;
      job.File = file;
      job.RetryTimes = 3;
      job.Chunk = chunk;
      if (optIni != nullptr && optIni->ObjectPutHeaderOptions) {
        const auto& put = *optIni->ObjectPutHeaderOptions;
        job.Opt.XZubSSECustomerAglo = put.XZubSSECustomerAglo;
        job.Opt.XZubSSECustomerKey = put.XZubSSECustomerKey;
        job.Opt.XZubSSECustomerKeyMD5 = put.XZubSSECustomerKeyMD5;
        job.Opt.XZubTrafficLimit = put.XZubTrafficLimit;
      }
      if (!jobs.Push(std::move(job))) break;
    }
    jobs.Close();
  });
  if (!started) return {nullptr, Error("cannot start the upload producer thread")};

  // Collect one outcome per part, in whatever order they arrive.
  std::optional<Error> uploadErr;
  std::int64_t consumed = 0;
  std::vector<Object> parts;
  parts.reserve(chunks.size());
  for (const Chunk& chunk : chunks) {
    std::int64_t rw = 0;
    if (chunk.Done) {
      Object part;
      part.PartNumber = chunk.Number;
      part.ETag = chunk.ETag;
      parts.push_back(std::move(part));
      rw = chunk.Size;
    } else {
      std::optional<Results> res = results.Pop();
      if (!res) {
        uploadErr = Error("upload results ended early");
        break;
      }
      if (!res->Resp || res->err) {
        uploadErr = Error(fmt::format("UploadID {}, part {} failed to get resp content. error: {}",
                                      uploadID, res->PartNumber,
                                      res->err ? res->err->Message() : std::string("<nil>")));
        continue;
      }
      Object part;
      part.PartNumber = res->PartNumber;
      part.ETag = res->Resp->Header().Value("ETag");
      parts.push_back(std::move(part));
      if (res->PartNumber >= 1 && res->PartNumber <= partNum) {
        rw = chunks[static_cast<std::size_t>(res->PartNumber - 1)].Size;
      }
    }
    if (!uploadErr) {
      consumed += rw;
      notify(listener, newProgressEvent(ProgressEventType::ProgressDataEvent, rw, consumed, size));
    }
  }
  results.Close();
  threads.Join();

  if (uploadErr) {
    notify(listener,
           newProgressEvent(ProgressEventType::ProgressFailedEvent, 0, consumed, size, uploadErr));
    return {nullptr, uploadErr};
  }

  sortObjectList(parts);
  completeOpt.Parts = std::move(parts);
  notify(listener, newProgressEvent(ProgressEventType::ProgressCompletedEvent, 0, consumed, size));

  // Not the caller's context: a finished upload is completed even when the
  // caller's deadline has passed meanwhile.
  auto [completeCtx, cancel] = Context::WithTimeout(Context::Background(), kCompleteTimeout);
  CallResult done = CompleteMultipartUpload(completeCtx, key, uploadID, completeOpt, result);
  cancel();
  if (done.ok() && done.resp && withCrc) {
    crcHeader remote = readCrcHeader(*done.resp);
    if (remote.value != localCrc) {
      done.err = Error(fmt::format(
          "verification failed, want:{}, return:{}, x-zub-hash-crc64ecma: {}, err:{}, header:{}",
          localCrc, remote.value, remote.raw, remote.err.value_or("<nil>"),
          HeaderMapText(done.resp->Header())));
    }
  }
  return done;
}

Result<std::string> ObjectService::getResumableUploadID(const Context& ctx,
                                                        const std::string& key) const {
  ObjectListUploadsOptions listOpt;
  listOpt.Prefix = key;
  listOpt.EncodingType = "url";
  ObjectListUploadsResult listed;
  CallResult r = ListUploads(ctx, &listOpt, listed);
  if (!r.ok()) return *r.err;
  for (auto it = listed.Upload.rbegin(); it != listed.Upload.rend(); ++it) {
    if (decodeURIComponent(it->Key).text != key) continue;
    DecodedText id = decodeURIComponent(it->UploadID);
    if (id.err) return *id.err;
    return id.text;
  }
  return std::string();
}

Status ObjectService::checkUploadedParts(const Context& ctx, const std::string& key,
                                         const std::string& uploadID,
                                         const std::string& filePath, std::vector<Chunk>& chunks,
                                         int partNum) const {
  KAVREL_ASSIGN_OR_RETURN(std::shared_ptr<const LocalFile> file, LocalFile::Open(filePath));
  return checkUploadedParts(ctx, key, uploadID, *file, chunks, partNum);
}

Status ObjectService::checkUploadedParts(const Context& ctx, const std::string& key,
                                         const std::string& uploadID, const LocalFile& file,
                                         std::vector<Chunk>& chunks, int partNum) const {
  std::vector<Object> listed;
  ObjectListPartsOptions listOpt;
  listOpt.EncodingType = "url";
  for (;;) {
    ObjectListPartsResult page;
    CallResult r = ListParts(ctx, key, uploadID, &listOpt, page);
    if (!r.ok()) return *r.err;
    listed.insert(listed.end(), page.Parts.begin(), page.Parts.end());
    if (!page.IsTruncated) break;
    if (page.NextPartNumberMarker.empty() ||
        page.NextPartNumberMarker == listOpt.PartNumberMarker || listed.size() > kMaxListedParts) {
      return Error("list parts: truncated listing does not advance");
    }
    listOpt.PartNumberMarker = page.NextPartNumberMarker;
  }

  auto fail = [&](Error err) -> Status {
    for (Chunk& c : chunks) {
      c.Done = false;
      c.ETag.clear();
    }
    return err;
  };
  for (const Object& part : listed) {
    if (part.PartNumber < 1 || part.PartNumber > partNum ||
        static_cast<std::size_t>(part.PartNumber) > chunks.size()) {
      return fail(Error("Part Number is not consistent"));
    }
    Chunk& chunk = chunks[static_cast<std::size_t>(part.PartNumber - 1)];
    auto md5 = md5OfRange(file, chunk.OffSet, chunk.Size);
    if (!md5.ok()) return fail(md5.error());
    if ("\"" + *md5 + "\"" != part.ETag) {
      return fail(Error(fmt::format("CheckSum Failed in Part[{}]", part.PartNumber)));
    }
    chunk.Done = true;
    chunk.ETag = part.ETag;
  }
  return {};
}

}  // namespace kavrel::zub
