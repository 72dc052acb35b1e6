#include "zub/upload.h"

#include "zub/client.h"
#include "zub/internal/object_service.h"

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

namespace kavrel::zub::internal {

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
struct CrcHeader {
  std::string raw;
  std::uint64_t value = 0;
  std::optional<std::string> err;
};

CrcHeader ReadCrcHeader(const Response& resp) {
  CrcHeader out;
  out.raw = resp.Header().Value("x-zub-hash-crc64ecma");
  auto [value, err] = ParseUint64(out.raw);
  out.value = value;
  out.err = std::move(err);
  return out;
}

// Lower-case hex MD5 of bytes [offset, offset + size) of the file (fewer when
// the file ends first).
Result<std::string> Md5OfRange(const LocalFile& file, std::int64_t offset, std::int64_t size) {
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

void Notify(const std::shared_ptr<ProgressListener>& listener, const ProgressEvent& event) {
  if (listener) listener->ProgressChangedCallback(event);
}

// The threads of one multipart upload. Whatever way Upload returns, the
// queues are shut and every thread is joined first.
class UploadThreads {
 public:
  UploadThreads(BoundedQueue<PartJob>& jobs, BoundedQueue<PartOutcome>& results)
      : jobs_(jobs), results_(results) {}
  ~UploadThreads() {
    jobs_.Abort();
    results_.Close();
    Join();
  }
  UploadThreads(const UploadThreads&) = delete;
  UploadThreads& operator=(const UploadThreads&) = delete;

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
  BoundedQueue<PartJob>& jobs_;
  BoundedQueue<PartOutcome>& results_;
  std::vector<std::thread> threads_;
};

}  // namespace

void RunPartWorker(const Context& ctx, const ObjectService& object, BoundedQueue<PartJob>& jobs,
                   BoundedQueue<PartOutcome>& outcomes) {
  while (std::optional<PartJob> job = jobs.Pop()) {
    job->options.ContentLength = job->chunk.Size;
    PartOutcome outcome;
    outcome.part_number = job->chunk.Number;
    // Each part gets job->attempts attempts, with no pause between them;
    // once the caller has given up, another attempt would only fail again.
    platform::RetryPolicy policy(job->attempts);
    policy.RetryIf([&ctx](const Error&) { return !ctx.Done(); });
    (void)platform::RunWithRetries(ctx, object.pipeline().sleeper(), policy, [&](int) -> Status {
      auto reader =
          std::make_shared<FileSectionReader>(job->file, job->chunk.Offset, job->chunk.Size);
      CallResult r = object.UploadPart(ctx, job->key, job->upload_id, job->chunk.Number, reader,
                                       &job->options);
      (void)reader->Close();
      outcome.resp = r.resp;
      outcome.err = r.err;
      if (r.ok()) return Status::Ok();
      object.SwitchHostAfter(r, job->options.innerSwitchURL);
      return *r.err;
    });
    outcomes.Push(std::move(outcome));
  }
}

namespace {

// Part size in bytes from the option in MiB; a size beyond any file is
// simply one part.
std::int64_t PartSizeBytes(std::int64_t part_size_mib) {
  if (part_size_mib <= 0) return part_size_mib;
  return part_size_mib > std::numeric_limits<std::int64_t>::max() / kMiB
             ? std::numeric_limits<std::int64_t>::max()
             : part_size_mib * kMiB;
}

// The job of one part, with the encryption and traffic headers of the start
// options.
PartJob MakePartJob(const std::string& key, const std::string& upload_id,
                    const std::shared_ptr<const LocalFile>& file, const Chunk& chunk,
                    const InitiateMultipartUploadOptions* start_options) {
  PartJob job;
  job.key = key;
  job.upload_id = upload_id;
  job.file = file;
  job.attempts = 3;
  job.chunk = chunk;
  if (start_options != nullptr && start_options->ObjectPutHeaderOptions) {
    const auto& put = *start_options->ObjectPutHeaderOptions;
    job.options.XZubSSECustomerAlgo = put.XZubSSECustomerAlgo;
    job.options.XZubSSECustomerKey = put.XZubSSECustomerKey;
    job.options.XZubSSECustomerKeyMD5 = put.XZubSSECustomerKeyMD5;
    job.options.XZubTrafficLimit = put.XZubTrafficLimit;
  }
  return job;
}

// What the collecting thread gathered: the part list of the completion, the
// bytes sent so far and the first failure.
struct CollectedParts {
  std::vector<Object> parts;
  std::int64_t consumed = 0;
  std::optional<Error> error;
};

// One outcome per part, in whatever order they arrive; parts the service
// already held count as sent. A data event follows each part until one fails.
CollectedParts CollectParts(const std::vector<Chunk>& chunks, const std::string& upload_id,
                            std::int64_t size, BoundedQueue<PartOutcome>& outcomes,
                            const std::shared_ptr<ProgressListener>& listener) {
  const int part_count = static_cast<int>(chunks.size());
  CollectedParts out;
  out.parts.reserve(chunks.size());
  for (const Chunk& chunk : chunks) {
    std::int64_t rw = 0;
    if (chunk.Done) {
      Object part;
      part.PartNumber = chunk.Number;
      part.ETag = chunk.ETag;
      out.parts.push_back(std::move(part));
      rw = chunk.Size;
    } else {
      std::optional<PartOutcome> res = outcomes.Pop();
      if (!res) {
        out.error = Error("upload results ended early");
        break;
      }
      if (!res->resp || res->err) {
        out.error = Error(fmt::format("UploadID {}, part {} failed to get resp content. error: {}",
                                      upload_id, res->part_number,
                                      res->err ? res->err->Message() : std::string("<nil>")));
        continue;
      }
      Object part;
      part.PartNumber = res->part_number;
      part.ETag = res->resp->Header().Value("ETag");
      out.parts.push_back(std::move(part));
      if (res->part_number >= 1 && res->part_number <= part_count) {
        rw = chunks[static_cast<std::size_t>(res->part_number - 1)].Size;
      }
    }
    if (!out.error) {
      out.consumed += rw;
      Notify(listener,
             newProgressEvent(ProgressEventType::ProgressDataEvent, rw, out.consumed, size));
    }
  }
  return out;
}

}  // namespace

CallResult ObjectService::Upload(const Context& ctx, const std::string& key,
                                 const std::shared_ptr<const LocalFile>& file,
                                 const MultiUploadOptions& opt,
                                 CompleteMultipartUploadResult& result) const {
  auto split = splitSizeIntoChunks(file->size(), PartSizeBytes(opt.PartSize));
  if (!split.ok()) return {nullptr, split.error()};

  // The whole-file CRC-64, before anything is sent.
  std::optional<std::uint64_t> local_crc;
  if (pipeline_.config().enable_crc && !opt.DisableChecksum) {
    auto crc = crc64OfFile(*file);
    if (!crc.ok()) return {nullptr, crc.error()};
    local_crc = *crc;
  }
  if (split->count <= 1) {
    CallResult put = UploadSinglePart(ctx, key, file, opt, result);
    if (put.ok() && local_crc) {
      CrcHeader remote = put.resp ? ReadCrcHeader(*put.resp) : CrcHeader{};
      if (remote.value != *local_crc) {
        put.err = Error(fmt::format(
            "verification failed, want:{}, return:{}, header:{}", *local_crc, remote.value,
            put.resp ? HeaderMapText(put.resp->Header()) : std::string("map[]")));
      }
    }
    return put;
  }
  return UploadMultipart(ctx, key, file, opt, split->chunks, split->size, local_crc, result);
}

CallResult ObjectService::UploadSinglePart(const Context& ctx, const std::string& key,
                                           const std::shared_ptr<const LocalFile>& file,
                                           const MultiUploadOptions& opt,
                                           CompleteMultipartUploadResult& result) const {
  std::optional<ObjectPutOptions> put_options;
  if (opt.OptIni) {
    put_options.emplace();
    put_options->ACLHeaderOptions = opt.OptIni->ACLHeaderOptions;
    put_options->ObjectPutHeaderOptions = opt.OptIni->ObjectPutHeaderOptions;
  }
  CallResult put = PutFromLocalFile(ctx, key, file, put_options ? &*put_options : nullptr);
  if (!put.ok()) return put;
  result = CompleteMultipartUploadResult{};
  result.Location = fmt::format(
      "{}/{}", pipeline_.bucket_url() ? pipeline_.bucket_url()->String() : "", key);
  result.Key = key;
  if (put.resp) result.ETag = put.resp->Header().Value("ETag");
  return put;
}

platform::Result<std::string> ObjectService::StartOrResume(const Context& ctx,
                                                           const std::string& key,
                                                           const LocalFile& file,
                                                           const MultiUploadOptions& opt,
                                                           std::vector<Chunk>& chunks) const {
  const int part_count = static_cast<int>(chunks.size());
  if (opt.CheckPoint) {
    auto id = GetResumableUploadId(ctx, key);
    if (id.ok() && !id->empty() &&
        CheckUploadedParts(ctx, key, *id, file, chunks, part_count).ok()) {
      return *id;
    }
  }
  InitiateMultipartUploadResult started;
  CallResult call =
      InitiateMultipartUpload(ctx, key, opt.OptIni ? &*opt.OptIni : nullptr, started);
  if (!call.ok()) return *call.err;
  // Without an id every part would be sent in vain.
  if (started.UploadID.empty()) return Error("InitiateMultipartUpload returned no UploadId");
  return started.UploadID;
}

CallResult ObjectService::UploadMultipart(const Context& ctx, const std::string& key,
                                          const std::shared_ptr<const LocalFile>& file,
                                          const MultiUploadOptions& opt,
                                          std::vector<Chunk>& chunks, std::int64_t size,
                                          std::optional<std::uint64_t> local_crc,
                                          CompleteMultipartUploadResult& result) const {
  auto upload_id = StartOrResume(ctx, key, *file, opt, chunks);
  // The upload fails with the start's text and kind, not as a reply of its
  // own: whoever logs the upload's reply finds none.
  if (!upload_id.ok()) {
    return {nullptr, Error(upload_id.error().kind(), upload_id.error().Message())};
  }
  const InitiateMultipartUploadOptions* start_options = opt.OptIni ? &*opt.OptIni : nullptr;

  BoundedQueue<PartJob> jobs(kJobQueueCapacity);
  BoundedQueue<PartOutcome> outcomes(kResultQueueCapacity);
  UploadThreads threads(jobs, outcomes);
  for (int i = 0; i < std::max(1, opt.ThreadPoolSize); ++i) {
    if (!threads.Start([&] { RunPartWorker(ctx, *this, jobs, outcomes); })) {
      return {nullptr, Error("cannot start an upload worker thread")};
    }
  }

  CompleteMultipartUploadOptions complete_options;
  std::shared_ptr<ProgressListener> listener;
  if (start_options != nullptr) {
    if (auto headers = deliverInitOptions(start_options); headers.ok()) {
      complete_options.XOptionHeader = std::move(headers).value();
    }
    if (start_options->ObjectPutHeaderOptions) {
      listener = start_options->ObjectPutHeaderOptions->Listener;
    }
  }
  Notify(listener, newProgressEvent(ProgressEventType::ProgressStartedEvent, 0, 0, size));

  // The producer queues every part the service does not hold yet.
  const bool started = threads.Start([&] {
    for (const Chunk& chunk : chunks) {
      if (chunk.Done) continue;
      if (!jobs.Push(MakePartJob(key, *upload_id, file, chunk, start_options))) break;
    }
    jobs.Close();
  });
  if (!started) return {nullptr, Error("cannot start the upload producer thread")};

  CollectedParts collected = CollectParts(chunks, *upload_id, size, outcomes, listener);
  outcomes.Close();
  threads.Join();
  if (collected.error) {
    Notify(listener, newProgressEvent(ProgressEventType::ProgressFailedEvent, 0,
                                      collected.consumed, size, collected.error));
    return {nullptr, collected.error};
  }
  sortObjectList(collected.parts);
  complete_options.Parts = std::move(collected.parts);
  Notify(listener, newProgressEvent(ProgressEventType::ProgressCompletedEvent, 0,
                                    collected.consumed, size));
  return CompleteAndVerify(key, *upload_id, complete_options, local_crc, result);
}

CallResult ObjectService::CompleteAndVerify(const std::string& key, const std::string& upload_id,
                                            const CompleteMultipartUploadOptions& options,
                                            std::optional<std::uint64_t> local_crc,
                                            CompleteMultipartUploadResult& result) const {
  // Not the caller's context: a finished upload is completed even when the
  // caller's deadline has passed meanwhile.
  auto [complete_ctx, cancel] = Context::WithTimeout(Context::Background(), kCompleteTimeout);
  CallResult done = CompleteMultipartUpload(complete_ctx, key, upload_id, options, result);
  cancel();
  if (done.ok() && done.resp && local_crc) {
    CrcHeader remote = ReadCrcHeader(*done.resp);
    if (remote.value != *local_crc) {
      done.err = Error(fmt::format(
          "verification failed, want:{}, return:{}, x-zub-hash-crc64ecma: {}, err:{}, header:{}",
          *local_crc, remote.value, remote.raw, remote.err.value_or("<nil>"),
          HeaderMapText(done.resp->Header())));
    }
  }
  return done;
}

Result<std::string> ObjectService::GetResumableUploadId(const Context& ctx,
                                                        const std::string& key) const {
  ObjectListUploadsOptions list_options;
  list_options.Prefix = key;
  list_options.EncodingType = "url";
  ObjectListUploadsResult listed;
  CallResult r = ListUploads(ctx, &list_options, listed);
  if (!r.ok()) return *r.err;
  for (auto it = listed.Upload.rbegin(); it != listed.Upload.rend(); ++it) {
    if (decodeURIComponent(it->Key).text != key) continue;
    DecodedText id = decodeURIComponent(it->UploadID);
    if (id.err) return *id.err;
    return id.text;
  }
  return std::string();
}

namespace {

// Every part the service holds for the upload, page after page.
Result<std::vector<Object>> ListAllParts(const ObjectService& object, const Context& ctx,
                                         const std::string& key, const std::string& upload_id) {
  std::vector<Object> listed;
  ObjectListPartsOptions list_options;
  list_options.EncodingType = "url";
  for (;;) {
    ObjectListPartsResult page;
    CallResult r = object.ListParts(ctx, key, upload_id, &list_options, page);
    if (!r.ok()) return *r.err;
    listed.insert(listed.end(), page.Parts.begin(), page.Parts.end());
    if (!page.IsTruncated) return listed;
    if (page.NextPartNumberMarker.empty() ||
        page.NextPartNumberMarker == list_options.PartNumberMarker ||
        listed.size() > kMaxListedParts) {
      return Error("list parts: truncated listing does not advance");
    }
    list_options.PartNumberMarker = page.NextPartNumberMarker;
  }
}

}  // namespace

Status ObjectService::CheckUploadedParts(const Context& ctx, const std::string& key,
                                         const std::string& upload_id, const LocalFile& file,
                                         std::vector<Chunk>& chunks, int part_count) const {
  KAVREL_ASSIGN_OR_RETURN(std::vector<Object> listed, ListAllParts(*this, ctx, key, upload_id));
  auto fail = [&](Error err) -> Status {
    for (Chunk& c : chunks) {
      c.Done = false;
      c.ETag.clear();
    }
    return err;
  };
  for (const Object& part : listed) {
    if (part.PartNumber < 1 || part.PartNumber > part_count ||
        static_cast<std::size_t>(part.PartNumber) > chunks.size()) {
      return fail(Error("Part Number is not consistent"));
    }
    Chunk& chunk = chunks[static_cast<std::size_t>(part.PartNumber - 1)];
    auto md5 = Md5OfRange(file, chunk.Offset, chunk.Size);
    if (!md5.ok()) return fail(md5.error());
    if ("\"" + *md5 + "\"" != part.ETag) {
      return fail(Error(fmt::format("CheckSum Failed in Part[{}]", part.PartNumber)));
    }
    chunk.Done = true;
    chunk.ETag = part.ETag;
  }
  return {};
}

}  // namespace kavrel::zub::internal

namespace kavrel::zub {

platform::Result<UploadResult> Client::UploadFile(const Context& ctx, const std::string& key,
                                                  const std::shared_ptr<const LocalFile>& file,
                                                  const MultiUploadOptions& options) const {
  UploadResult out;
  internal::CallResult call = object_->Upload(ctx, key, file, options, out.object);
  if (!call.ok()) return call.ErrorWithReply();
  out.reply = call.ReplyOrEmpty();
  return out;
}

platform::Result<UploadResult> Client::UploadFile(const Context& ctx, const std::string& key,
                                                  const std::string& path,
                                                  const MultiUploadOptions& options) const {
  if (path.empty()) return platform::Error("filePath invalid");
  KAVREL_ASSIGN_OR_RETURN(std::shared_ptr<const LocalFile> file, LocalFile::Open(path));
  return UploadFile(ctx, key, file, options);
}

}  // namespace kavrel::zub
