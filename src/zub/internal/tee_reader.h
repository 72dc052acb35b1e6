// The upload body wrapper: every upload request body (a whole-object put, one
// part of a multipart upload) goes out through a teeReader, which passes the
// bytes on unchanged while feeding a copy into a digest and reporting progress.
// The request pipeline reads the digest after the exchange and compares it with
// the CRC-64 the service reports for the bytes it stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crc64.h"
#include "platform/http.h"
#include "platform/result.h"
#include "zub/internal/pipeline.h"
#include "zub/progress.h"
#include "zub/reader.h"

namespace kavrel::zub {

// Receives a copy of every byte read through a teeReader.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual platform::Status Write(std::string_view data) = 0;
};

// A digest fed through Write.
class Hash : public Writer {
 public:
  // The digest bytes (big-endian for numeric digests).
  virtual std::string Sum() const = 0;
  virtual void Reset() = 0;
};

// A digest whose value is one unsigned 64-bit number.
class Hash64 : public Hash {
 public:
  virtual std::uint64_t Sum64() const = 0;
};

// CRC-64/XZ as a Hash64.
class Crc64Digest final : public Hash64 {
 public:
  platform::Status Write(std::string_view data) override {
    crc_.Update(data);
    return {};
  }
  std::string Sum() const override;
  void Reset() override { crc_.Reset(); }
  std::uint64_t Sum64() const override { return crc_.Value(); }

 private:
  platform::Crc64Hash crc_;
};

// The upload body wrapper. A fixed-length reader: its size is the declared
// total. One wrapper belongs to one request and is read by one thread; it holds
// no lock.
class TeeReader final : public internal::CrcBody, public FixedLengthReader {
 public:
  TeeReader(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer, std::int64_t total,
            std::shared_ptr<ProgressListener> listener);

  // BodySource and Reader.
  std::optional<std::uint64_t> Length() const override {
    return static_cast<std::uint64_t>(total_bytes_);
  }
  platform::Result<std::size_t> Read(char* buffer, std::size_t size) override;
  // Moving back is possible when the wrapped reader can seek and the copy can
  // be dropped (no writer, or a digest that can start over).
  bool CanRewind() const override;
  platform::Status Rewind() override;
  // Closes the wrapped reader when it can be closed.
  platform::Status Close() override;
  std::int64_t Size() const override { return total_bytes_; }

  // The writer's value when it is a 64-bit digest, else 0.
  std::uint64_t Crc64() const override;
  // The writer's digest bytes when it is a digest, else empty.
  std::string Sum() const;
  // True when the writer is a 64-bit digest and the check is not disabled.
  bool VerifyCrc() const override { return HasCrc64() && !disable_check_sum_; }

  std::int64_t ConsumedBytes() const { return consumed_bytes_; }
  bool DisableCheckSum() const { return disable_check_sum_; }
  void SetDisableCheckSum(bool disable) { disable_check_sum_ = disable; }
  bool HasCrc64() const;

 private:
  std::shared_ptr<Reader> reader_;
  std::shared_ptr<Writer> writer_;
  std::int64_t consumed_bytes_ = 0;
  std::int64_t total_bytes_ = 0;
  std::shared_ptr<ProgressListener> listener_;
  bool disable_check_sum_ = false;
  std::optional<std::int64_t> start_;  // the reader's position at construction
  bool started_ = false;               // the started event has been sent
  bool ended_ = false;                 // the completed event has been sent
};

}  // namespace kavrel::zub
