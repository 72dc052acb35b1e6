/*
 * Uploads a local file under one key, as a single put when it splits into at most one part and as
 * a multipart upload otherwise. In the multipart case a producer thread queues jobs, workers send
 * the parts and queue one outcome per job, and the calling thread collects outcomes and reports
 * progress. The vector of chunks links the stages: resuming marks the parts already held, and both
 * producer and collector consult those marks. Completion follows only when every part has
 * succeeded, and the reply's CRC-64 is then compared with the one computed from the file
 * beforehand.
 */
#include "zub/upload.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "zub/client.h"
#include "zub/internal/object_service.h"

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
    // A range of 2.5 MiB is hashed as 1 MiB, 1 MiB and 0.5 MiB. Since done grows by what was
    // really read, a short read just continues from where it stopped.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, kStep));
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
  // The queues are shut before joining because a thread may be blocked on either: Abort wakes the
  // producer in Push and idle workers in Pop, and Close wakes workers waiting to push an outcome.
  // Joining first could wait for ever.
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
    // Starting a std::thread throws std::system_error when no thread can be created; callers get
    // false and can return while the destructor stops the threads already running.
    try {
      threads_.emplace_back(std::forward<F>(body));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  // The joinable test makes a second call harmless: UploadMultipart joins on its normal path, and
  // the destructor then joins again.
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
  // The loop ends when the queue is closed and drained, so closing it after the last job lets
  // queued parts finish first.
  while (std::optional<PartJob> job = jobs.Pop()) {
    job->options.content_length = job->chunk.size;
    PartOutcome outcome;
    outcome.part_number = job->chunk.number;
    // Each part gets job->attempts attempts, with no pause between them;
    // once the caller has given up, another attempt would only fail again.
    platform::RetryPolicy policy(job->attempts);
    policy.RetryIf([&ctx](const Error&) { return !ctx.Done(); });
    (void)platform::RunWithRetries(ctx, object.pipeline().sleeper(), policy, [&](int) -> Status {
      auto reader =
          std::make_shared<FileSectionReader>(job->file, job->chunk.offset, job->chunk.size);
      CallResult r = object.UploadPart(ctx, job->key, job->upload_id, job->chunk.number, reader,
                                       &job->options);
      (void)reader->Close();
      // Overwritten on each attempt, so the outcome describes the last one: a part that fails
      // twice and then succeeds is reported as sent.
      outcome.resp = r.resp;
      outcome.err = r.err;
      if (r.ok()) return Status::Ok();
      object.SwitchHostAfter(r, job->options.inner_switch_url);
      return *r.err;
    });
    // A failed part is reported too. CollectParts waits for one outcome per part not yet held, so
    // a job that ended silently would leave it waiting.
    outcomes.Push(std::move(outcome));
  }
}

namespace {

// Part size in bytes from the option in MiB; a size beyond any file is
// simply one part.
std::int64_t PartSizeBytes(std::int64_t part_size_mib) {
  // Zero and negative values go through unchanged because SplitSizeIntoChunks takes them as a
  // request for automatic sizing.
  if (part_size_mib <= 0) return part_size_mib;
  // Comparing with the quotient avoids overflow in the multiplication. The largest value
  // multiplied is 8796093022207 MiB; from 8796093022208 on, the result is the int64 maximum.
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
  // These headers belong to the start options but are repeated on each part request, since every
  // part travels in a request of its own.
  if (start_options != nullptr && start_options->object_put_header_options) {
    const auto& put = *start_options->object_put_header_options;
    job.options.x_zub_sse_customer_algo = put.x_zub_sse_customer_algo;
    job.options.x_zub_sse_customer_key = put.x_zub_sse_customer_key;
    job.options.x_zub_sse_customer_key_md5 = put.x_zub_sse_customer_key_md5;
    job.options.x_zub_traffic_limit = put.x_zub_traffic_limit;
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
  // The chunk only decides whether to wait for an outcome; the one popped may belong to another
  // part. With part 1 already held and parts 2 and 3 to send, the loop pops twice and may see part
  // 3 first.
  for (const Chunk& chunk : chunks) {
    std::int64_t rw = 0;
    if (chunk.done) {
      Object part;
      part.part_number = chunk.number;
      part.etag = chunk.etag;
      out.parts.push_back(std::move(part));
      rw = chunk.size;
    } else {
      std::optional<PartOutcome> res = outcomes.Pop();
      // Pop returns nothing only once the queue is closed and drained, so no further outcome can
      // come.
      if (!res) {
        out.error = Error("upload results ended early");
        break;
      }
      if (!res->resp || res->err) {
        out.error = Error(fmt::format("UploadID {}, part {} failed to get resp content. error: {}",
                                      upload_id, res->part_number,
                                      res->err ? res->err->Message() : std::string("<nil>")));
        // Collection goes on after a failed part, so the outcomes of the remaining parts are still
        // taken off the queue.
        continue;
      }
      Object part;
      part.part_number = res->part_number;
      part.etag = res->resp->Header().Value("ETag");
      out.parts.push_back(std::move(part));
      // Part numbers run from 1 without gaps, so part 3 is chunks[2]; the range test protects that
      // index.
      if (res->part_number >= 1 && res->part_number <= part_count) {
        rw = chunks[static_cast<std::size_t>(res->part_number - 1)].size;
      }
    }
    if (!out.error) {
      // The total stops growing once a part has failed, and that frozen figure is what the failure
      // event reports.
      out.consumed += rw;
      Notify(listener,
             NewProgressEvent(ProgressEventType::kProgressDataEvent, rw, out.consumed, size));
    }
  }
  return out;
}

}  // namespace

CallResult ObjectService::Upload(const Context& ctx, const std::string& key,
                                 const std::shared_ptr<const LocalFile>& file,
                                 const MultiUploadOptions& opt,
                                 CompleteMultipartUploadResult& result,
                                 UploadLeftovers& leftovers) const {
  auto split = SplitSizeIntoChunks(file->size(), PartSizeBytes(opt.part_size));
  if (!split.ok()) return {nullptr, split.error()};

  // The whole-file CRC-64, before anything is sent.
  std::optional<std::uint64_t> local_crc;
  // Reads the whole file once before sending. When the check is switched off local_crc stays
  // empty, and both upload paths then skip the comparison.
  if (pipeline_.config().enable_crc && !opt.disable_checksum) {
    auto crc = Crc64OfFile(*file);
    if (!crc.ok()) return {nullptr, crc.error()};
    local_crc = *crc;
  }
  // An empty file yields no chunks at all, a count of 0, and also goes up as a single put.
  if (split->count <= 1) {
    CallResult put = UploadSinglePart(ctx, key, file, opt, result);
    if (put.ok() && local_crc) {
      CrcHeader remote = put.resp ? ReadCrcHeader(*put.resp) : CrcHeader{};
      // A reply without a usable checksum reads as 0, so it fails against a nonzero local value.
      // Setting err turns the successful put into a failure but keeps the reply for the caller.
      if (remote.value != *local_crc) {
        put.err = Error(fmt::format(
            "verification failed, want:{}, return:{}, header:{}", *local_crc, remote.value,
            put.resp ? HeaderMapText(put.resp->Header()) : std::string("map[]")));
      }
    }
    return put;
  }
  return UploadMultipart(ctx, key, file, opt, split->chunks, split->size, local_crc, result,
                         leftovers);
}

CallResult ObjectService::UploadSinglePart(const Context& ctx, const std::string& key,
                                           const std::shared_ptr<const LocalFile>& file,
                                           const MultiUploadOptions& opt,
                                           CompleteMultipartUploadResult& result) const {
  std::optional<ObjectPutOptions> put_options;
  if (opt.opt_ini) {
    put_options.emplace();
    put_options->acl_header_options = opt.opt_ini->acl_header_options;
    put_options->object_put_header_options = opt.opt_ini->object_put_header_options;
  }
  CallResult put = PutFromLocalFile(ctx, key, file, put_options ? &*put_options : nullptr);
  // On failure the caller's result is left untouched; it is reset and filled only after the put
  // succeeded.
  if (!put.ok()) return put;
  result = CompleteMultipartUploadResult{};
  // A plain put brings no completion result, so one is put together here from the bucket URL, the
  // key and the ETag header, giving callers the same fields on both paths.
  result.location =
      fmt::format("{}/{}", pipeline_.bucket_url() ? pipeline_.bucket_url()->String() : "", key);
  result.key = key;
  if (put.resp) result.etag = put.resp->Header().Value("ETag");
  return put;
}

platform::Result<std::string> ObjectService::StartOrResume(
    const Context& ctx, const std::string& key, const LocalFile& file,
    const MultiUploadOptions& opt, std::vector<Chunk>& chunks, UploadLeftovers& leftovers) const {
  const int part_count = static_cast<int>(chunks.size());
  // A named upload takes precedence over check_point: if it cannot be continued, a new upload is
  // started without searching for another unfinished one.
  if (!opt.resume_upload_id.empty()) {
    const std::string& id = opt.resume_upload_id;
    Status checked = CheckUploadedParts(ctx, key, id, file, chunks, part_count);
    if (checked.ok()) return id;
    // An upload the service no longer has needs no abort; any other may
    // still hold parts.
    if (checked.error().kind() != platform::ErrorKind::kNotFound) leftovers.unused_upload_id = id;
  } else if (opt.check_point) {
    auto id = GetResumableUploadId(ctx, key);
    // A failed lookup or check is no error for the caller. CheckUploadedParts leaves no chunk
    // marked when it fails, so the new upload started below sends every part.
    if (id.ok() && !id->empty() &&
        CheckUploadedParts(ctx, key, *id, file, chunks, part_count).ok()) {
      return *id;
    }
  }
  InitiateMultipartUploadResult started;
  CallResult call =
      InitiateMultipartUpload(ctx, key, opt.opt_ini ? &*opt.opt_ini : nullptr, started);
  if (!call.ok()) return *call.err;
  // Without an id every part would be sent in vain.
  if (started.upload_id.empty()) return Error("InitiateMultipartUpload returned no UploadId");
  return started.upload_id;
}

CallResult ObjectService::UploadMultipart(const Context& ctx, const std::string& key,
                                          const std::shared_ptr<const LocalFile>& file,
                                          const MultiUploadOptions& opt, std::vector<Chunk>& chunks,
                                          std::int64_t size, std::optional<std::uint64_t> local_crc,
                                          CompleteMultipartUploadResult& result,
                                          UploadLeftovers& leftovers) const {
  auto upload_id = StartOrResume(ctx, key, *file, opt, chunks, leftovers);
  // The upload fails with the start's text and kind, not as a reply of its
  // own: whoever logs the upload's reply finds none.
  if (!upload_id.ok()) {
    return {nullptr, Error(upload_id.error().kind(), upload_id.error().Message())};
  }
  // From here on a failure leaves this upload open; success clears it.
  leftovers.open_upload_id = *upload_id;
  // Called before any worker exists, so the callback can record the id without running alongside
  // the transfer.
  if (opt.upload_started) opt.upload_started(*upload_id);
  const InitiateMultipartUploadOptions* start_options = opt.opt_ini ? &*opt.opt_ini : nullptr;

  // Declaration order matters here. The threads hold references to both queues and to the locals
  // above, and locals are destroyed in reverse order, so threads must be declared after all of
  // them to be joined while they are still alive.
  BoundedQueue<PartJob> jobs(kJobQueueCapacity);
  BoundedQueue<PartOutcome> outcomes(kResultQueueCapacity);
  UploadThreads threads(jobs, outcomes);
  // A pool size of 0 or less still gives one worker; with none, no outcome would ever arrive.
  for (int i = 0; i < std::max(1, opt.thread_pool_size); ++i) {
    if (!threads.Start([&] { RunPartWorker(ctx, *this, jobs, outcomes); })) {
      return {nullptr, Error("cannot start an upload worker thread")};
    }
  }

  CompleteMultipartUploadOptions complete_options;
  std::shared_ptr<ProgressListener> listener;
  if (start_options != nullptr) {
    if (auto headers = DeliverInitOptions(start_options); headers.ok()) {
      complete_options.x_option_header = std::move(headers).value();
    }
    if (start_options->object_put_header_options) {
      listener = start_options->object_put_header_options->listener;
    }
  }
  Notify(listener, NewProgressEvent(ProgressEventType::kProgressStartedEvent, 0, 0, size));

  // The producer queues every part the service does not hold yet.
  const bool started = threads.Start([&] {
    // Queueing needs a thread of its own because both queues are bounded. If the calling thread
    // queued all jobs before collecting, a long upload could fill the outcome queue, block the
    // workers and then block the caller on a full job queue, with nobody left to move.
    for (const Chunk& chunk : chunks) {
      if (chunk.done) continue;
      // A refused push means the queue was shut during teardown, so queueing more parts is
      // pointless.
      if (!jobs.Push(MakePartJob(key, *upload_id, file, chunk, start_options))) break;
    }
    // Tells the workers that no more jobs will come; without it they would wait in Pop and the
    // join after collecting would never return.
    jobs.Close();
  });
  if (!started) return {nullptr, Error("cannot start the upload producer thread")};

  CollectedParts collected = CollectParts(chunks, *upload_id, size, outcomes, listener);
  // Closed before joining, so that no worker can remain blocked pushing an outcome after
  // collection has stopped.
  outcomes.Close();
  threads.Join();
  if (collected.error) {
    Notify(listener, NewProgressEvent(ProgressEventType::kProgressFailedEvent, 0,
                                      collected.consumed, size, collected.error));
    return {nullptr, collected.error};
  }
  // Parts were appended as their outcomes arrived, perhaps 3, 1, 2, so the list is put in order
  // before the completion request takes it.
  SortObjectList(collected.parts);
  complete_options.parts = std::move(collected.parts);
  // This event says that all parts are sent. It precedes the completion request, so the call can
  // still fail after the listener has seen it.
  Notify(listener,
         NewProgressEvent(ProgressEventType::kProgressCompletedEvent, 0, collected.consumed, size));
  CallResult done = CompleteAndVerify(key, *upload_id, complete_options, local_crc, result);
  // Requires both the completion and the checksum comparison to succeed; after a mismatch the id
  // stays with the caller.
  if (done.ok()) leftovers.open_upload_id.clear();
  return done;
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
    // The message carries the raw header and its parse error as well as the number, so a missing
    // or malformed header, which reads as 0, can be told from a real mismatch.
    if (remote.value != *local_crc) {
      done.err = Error(fmt::format(
          "verification failed, want:{}, return:{}, x-zub-hash-crc64ecma: {}, err:{}, header:{}",
          *local_crc, remote.value, remote.raw, remote.err.value_or("<nil>"),
          HeaderMapText(done.resp->Header())));
    }
  }
  return done;
}

// Examines a single listing reply and picks the last upload in it whose decoded key equals the
// requested one. An id that cannot be decoded is returned as an error.
Result<std::string> ObjectService::GetResumableUploadId(const Context& ctx,
                                                        const std::string& key) const {
  ObjectListUploadsOptions list_options;
  list_options.prefix = key;
  list_options.encoding_type = "url";
  ObjectListUploadsResult listed;
  CallResult r = ListUploads(ctx, &list_options, listed);
  if (!r.ok()) return *r.err;
  for (auto it = listed.uploads.rbegin(); it != listed.uploads.rend(); ++it) {
    // A prefix also matches longer keys: asking for "a/b" can list "a/bc". Keys are decoded before
    // the exact comparison because the listing was requested URL-encoded.
    if (DecodeUriComponent(it->key).text != key) continue;
    DecodedText id = DecodeUriComponent(it->upload_id);
    if (id.err) return *id.err;
    return id.text;
  }
  // An empty id means that nothing was found, which is not an error; StartOrResume tests for it
  // and starts a new upload.
  return std::string();
}

namespace {

// Every part the service holds for the upload, page after page.
Result<std::vector<Object>> ListAllParts(const ObjectService& object, const Context& ctx,
                                         const std::string& key, const std::string& upload_id) {
  std::vector<Object> listed;
  ObjectListPartsOptions list_options;
  list_options.encoding_type = "url";
  for (;;) {
    ObjectListPartsResult page;
    CallResult r = object.ListParts(ctx, key, upload_id, &list_options, page);
    if (!r.ok()) return *r.err;
    listed.insert(listed.end(), page.parts.begin(), page.parts.end());
    // Tested before the limits below, so a final page is accepted whatever its marker says.
    if (!page.is_truncated) return listed;
    // An empty or unchanged marker would request the same page again for ever. The size test
    // limits how much can pile up when the marker does keep changing.
    if (page.next_part_number_marker.empty() ||
        page.next_part_number_marker == list_options.part_number_marker ||
        listed.size() > kMaxListedParts) {
      return Error("list parts: truncated listing does not advance");
    }
    list_options.part_number_marker = page.next_part_number_marker;
  }
}

}  // namespace

Status ObjectService::CheckUploadedParts(const Context& ctx, const std::string& key,
                                         const std::string& upload_id, const LocalFile& file,
                                         std::vector<Chunk>& chunks, int part_count) const {
  // A listing failure returns before any chunk is touched. StartOrResume looks at its kind to tell
  // an upload that is gone from one that may still hold parts.
  KAVREL_ASSIGN_OR_RETURN(std::vector<Object> listed, ListAllParts(*this, ctx, key, upload_id));
  // Resuming is all or nothing. If part 1 matched and part 2 did not, a mark left on part 1 would
  // make the producer skip it in the new upload, which never received it.
  auto fail = [&](Error err) -> Status {
    for (Chunk& c : chunks) {
      c.done = false;
      c.etag.clear();
    }
    return err;
  };
  // Only listed parts are checked and marked; the others keep done as false and are sent later.
  for (const Object& part : listed) {
    // A number outside the current split shows that the upload was cut differently, such as part 6
    // listed for a file that now splits into 5.
    if (part.part_number < 1 || part.part_number > part_count ||
        static_cast<std::size_t>(part.part_number) > chunks.size()) {
      return fail(Error("Part Number is not consistent"));
    }
    Chunk& chunk = chunks[static_cast<std::size_t>(part.part_number - 1)];
    auto md5 = Md5OfRange(file, chunk.offset, chunk.size);
    if (!md5.ok()) return fail(md5.error());
    // The ETag must be the part's lower-case hex MD5 in double quotes. One of any other form
    // counts as a mismatch, and the upload is not continued.
    if ("\"" + *md5 + "\"" != part.etag) {
      return fail(Error(fmt::format("CheckSum Failed in Part[{}]", part.part_number)));
    }
    chunk.done = true;
    chunk.etag = part.etag;
  }
  return {};
}

}  // namespace kavrel::zub::internal

namespace kavrel::zub {

platform::Result<UploadResult> Client::UploadFile(const Context& ctx, const std::string& key,
                                                  const std::shared_ptr<const LocalFile>& file,
                                                  const MultiUploadOptions& options,
                                                  UploadLeftovers* leftovers) const {
  UploadResult out;
  UploadLeftovers left;
  internal::CallResult call = object_->Upload(ctx, key, file, options, out.object, left);
  // Handed over before the error check, because a failed call is when the caller needs these ids.
  if (leftovers != nullptr) *leftovers = std::move(left);
  if (!call.ok()) return call.ErrorWithReply();
  out.reply = call.ReplyOrEmpty();
  return out;
}

platform::Result<UploadResult> Client::UploadFile(const Context& ctx, const std::string& key,
                                                  const std::string& path,
                                                  const MultiUploadOptions& options,
                                                  UploadLeftovers* leftovers) const {
  // Cleared up front because the two failures below return before the other overload fills it; ids
  // from an earlier call would otherwise remain.
  if (leftovers != nullptr) *leftovers = UploadLeftovers{};
  if (path.empty()) return platform::Error("filePath invalid");
  KAVREL_ASSIGN_OR_RETURN(std::shared_ptr<const LocalFile> file, LocalFile::Open(path));
  return UploadFile(ctx, key, file, options, leftovers);
}

}  // namespace kavrel::zub
