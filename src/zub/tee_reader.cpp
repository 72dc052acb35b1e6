/*
 * Passes a body through from a source to its consumer, copying each chunk to an optional writer
 * and reporting progress to an optional listener. Read drives it all: a start event on the first
 * call, then for each chunk the source, the writer and a data event, and a completion event at the
 * end. Rewind takes the source, a hashing writer and the counters back to the beginning so the
 * same body can be sent again.
 */
#include "zub/internal/tee_reader.h"

#include <utility>

namespace kavrel::zub {

using platform::Error;
using platform::Result;
using platform::Status;

ProgressEvent NewProgressEvent(ProgressEventType type, std::int64_t rw, std::int64_t consumed,
                               std::int64_t total, std::optional<Error> err) {
  ProgressEvent event;
  event.event_type = type;
  event.rw_bytes = rw;
  event.consumed_bytes = consumed;
  event.total_bytes = total;
  event.err = std::move(err);
  return event;
}

// Most significant byte first: the loop takes the low byte each time and fills from index 7 down,
// so 0x0102 ends in the bytes 01 02.
std::string Crc64Digest::Sum() const {
  std::string out(8, '\0');
  std::uint64_t v = crc_.Value();
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

TeeReader::TeeReader(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer,
                     std::int64_t total, std::shared_ptr<ProgressListener> listener)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      total_bytes_(total),
      listener_(std::move(listener)) {
  // A source handed over partway through rewinds to this position, not to 0. Without a known
  // position start_ stays empty and CanRewind refuses.
  if (reader_ && reader_->CanSeek()) {
    if (auto pos = reader_->Position(); pos.ok()) start_ = *pos;
  }
}

Result<std::size_t> TeeReader::Read(char* buffer, std::size_t size) {
  if (listener_ && !started_) {
    started_ = true;
    listener_->ProgressChangedCallback(NewProgressEvent(ProgressEventType::kProgressStartedEvent, 0,
                                                        consumed_bytes_, total_bytes_));
  }
  auto n = reader_->Read(buffer, size);
  if (!n.ok()) {
    if (listener_) {
      listener_->ProgressChangedCallback(NewProgressEvent(
          ProgressEventType::kProgressFailedEvent, 0, consumed_bytes_, total_bytes_, n.error()));
    }
    return n.error();
  }
  const std::size_t count = *n;
  if (count > 0) {
    consumed_bytes_ += static_cast<std::int64_t>(count);
    if (writer_) {
      Status written = writer_->Write(std::string_view(buffer, count));
      if (!written.ok()) return written.error();
    }
    if (listener_) {
      listener_->ProgressChangedCallback(NewProgressEvent(ProgressEventType::kProgressDataEvent,
                                                          static_cast<std::int64_t>(count),
                                                          consumed_bytes_, total_bytes_));
    }
  } else if (size > 0 && listener_ && !ended_) {
    // A zero-byte request also yields 0, so only an empty answer to a real request counts as the
    // end; ended_ keeps further reads there from repeating the event.
    ended_ = true;
    listener_->ProgressChangedCallback(NewProgressEvent(ProgressEventType::kProgressCompletedEvent,
                                                        0, consumed_bytes_, total_bytes_));
  }
  return count;
}

bool TeeReader::CanRewind() const {
  if (!start_) return false;
  // Bytes given to an ordinary writer cannot be taken back, while a Hash can be reset.
  return !writer_ || dynamic_cast<Hash*>(writer_.get()) != nullptr;
}

Status TeeReader::Rewind() {
  if (!CanRewind()) return Error("request body cannot be rewound");
  // Seeking comes first, so a failed seek leaves the hash and counters as they were.
  KAVREL_RETURN_IF_ERROR(reader_->Seek(*start_));
  if (auto* hash = dynamic_cast<Hash*>(writer_.get())) hash->Reset();
  consumed_bytes_ = 0;
  started_ = false;
  ended_ = false;
  return {};
}

Status TeeReader::Close() { return reader_->Close(); }

bool TeeReader::HasCrc64() const { return dynamic_cast<Hash64*>(writer_.get()) != nullptr; }

std::uint64_t TeeReader::Crc64() const {
  if (auto* h = dynamic_cast<Hash64*>(writer_.get())) return h->Sum64();
  // Zero is also a possible checksum; HasCrc64 tells the two cases apart.
  return 0;
}

std::string TeeReader::Sum() const {
  if (auto* h = dynamic_cast<Hash*>(writer_.get())) return h->Sum();
  return {};
}

}  // namespace kavrel::zub
