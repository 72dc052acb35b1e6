#include "zub/internal/tee_reader.h"

#include <utility>

namespace kavrel::zub {

using platform::Error;
using platform::Result;
using platform::Status;

ProgressEvent newProgressEvent(ProgressEventType type, std::int64_t rw, std::int64_t consumed,
                               std::int64_t total, std::optional<Error> err) {
  ProgressEvent event;
  event.EventType = type;
  event.RWBytes = rw;
  event.ConsumedBytes = consumed;
  event.TotalBytes = total;
  event.Err = std::move(err);
  return event;
}

std::string Crc64Digest::Sum() const {
  std::string out(8, '\0');
  std::uint64_t v = crc_.Value();
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

teeReader::teeReader(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer,
                     std::int64_t total, std::shared_ptr<ProgressListener> listener)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      totalBytes_(total),
      listener_(std::move(listener)) {
  if (reader_ && reader_->CanSeek()) {
    if (auto pos = reader_->Position(); pos.ok()) start_ = *pos;
  }
}

Result<std::size_t> teeReader::Read(char* buffer, std::size_t size) {
  if (listener_ && !started_) {
    started_ = true;
    listener_->ProgressChangedCallback(newProgressEvent(ProgressEventType::ProgressStartedEvent, 0,
                                                        consumedBytes_, totalBytes_));
  }
  auto n = reader_->Read(buffer, size);
  if (!n.ok()) {
    if (listener_) {
      listener_->ProgressChangedCallback(newProgressEvent(
          ProgressEventType::ProgressFailedEvent, 0, consumedBytes_, totalBytes_, n.error()));
    }
    return n.error();
  }
  const std::size_t count = *n;
  if (count > 0) {
    consumedBytes_ += static_cast<std::int64_t>(count);
    if (writer_) {
      Status written = writer_->Write(std::string_view(buffer, count));
      if (!written.ok()) return written.error();
    }
    if (listener_) {
      listener_->ProgressChangedCallback(
          newProgressEvent(ProgressEventType::ProgressDataEvent, static_cast<std::int64_t>(count),
                           consumedBytes_, totalBytes_));
    }
  } else if (size > 0 && listener_ && !ended_) {
    ended_ = true;
    listener_->ProgressChangedCallback(newProgressEvent(ProgressEventType::ProgressCompletedEvent,
                                                        0, consumedBytes_, totalBytes_));
  }
  return count;
}

bool teeReader::CanRewind() const {
  if (!start_) return false;
  return !writer_ || dynamic_cast<Hash*>(writer_.get()) != nullptr;
}

Status teeReader::Rewind() {
  if (!CanRewind()) return Error("request body cannot be rewound");
  KAVREL_RETURN_IF_ERROR(reader_->Seek(*start_));
  if (auto* hash = dynamic_cast<Hash*>(writer_.get())) hash->Reset();
  consumedBytes_ = 0;
  started_ = false;
  ended_ = false;
  return {};
}

Status teeReader::Close() {
  return reader_->Close();
}

bool teeReader::hasCrc64() const { return dynamic_cast<Hash64*>(writer_.get()) != nullptr; }

std::uint64_t teeReader::Crc64() const {
  if (auto* h = dynamic_cast<Hash64*>(writer_.get())) return h->Sum64();
  return 0;
}

std::string teeReader::Sum() const {
  if (auto* h = dynamic_cast<Hash*>(writer_.get())) return h->Sum();
  return {};
}

}  // namespace kavrel::zub
