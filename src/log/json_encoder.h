// The JSON-lines alternative: one JSON object per line with the members
// level, time, name, caller, message, the context and record fields, stack.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "log/buffer.h"
#include "log/entry.h"
#include "log/field.h"
#include "log/io_core.h"
#include "log/keyed_encoder.h"
#include "log/text_encoder.h"

namespace kavrel::log {

// Writes log values as JSON text into the buffer behind buf_. The keyed Add* calls come from
// KeyedEncoder, which calls AddKey and then the matching Append* element here, so a change to one
// element changes both its array form and its keyed form. AddReflected is declared here because
// that base leaves it to each encoder. Copying is deleted, which leaves Clone as the way to
// duplicate an encoder.
class JsonEncoder final : public KeyedEncoder<JsonEncoder> {
 public:
  JsonEncoder() = default;
  JsonEncoder(const JsonEncoder&) = delete;
  JsonEncoder& operator=(const JsonEncoder&) = delete;
  ~JsonEncoder() override;

  static std::unique_ptr<JsonEncoder> New(std::shared_ptr<const EncoderSettings> settings,
                                          bool disable_error_verbose);
  std::unique_ptr<JsonEncoder> Clone() const;
  BufferPtr EncodeEntry(const Entry& entry, std::span<const Field> fields) const;
  void AddFields(std::span<const Field> fields);

  platform::Status AddReflected(std::string_view key, const nlohmann::json& v) override;
  platform::Status AddReflected(std::string_view key, const nlohmann::ordered_json& v) override;

  platform::Status AppendArray(const ArrayMarshaler& v) override;
  platform::Status AppendObject(const ObjectMarshaler& v) override;
  void AppendBool(bool v) override;
  void AppendByteString(std::string_view bytes) override;
  void AppendComplex128(std::complex<double> v) override;
  void AppendComplex64(std::complex<float> v) override;
  void AppendDuration(std::chrono::nanoseconds v) override;
  void AppendFloat64(double v) override;
  // Reached for array elements only: the keyed AddFloat32 widens to double and calls
  // AppendFloat64, so a keyed 0.1f arrives there as about 0.10000000149.
  void AppendFloat32(float v) override;
  void AppendInt64(int64_t v) override;
  void AppendUint64(uint64_t v) override;
  void AppendString(std::string_view v) override;
  void AppendTime(const Timestamp& v) override;
  platform::Status AppendReflected(const nlohmann::json& v) override;
  platform::Status AppendReflected(const nlohmann::ordered_json& v) override;

 private:
  // Lets the base reach the private AddKey, buf_ and open_namespaces_.
  friend class KeyedEncoder<JsonEncoder>;

  void AddElementSeparator();
  void AddKey(std::string_view key);
  void AppendQuoted(std::string_view s);
  void AppendFloat(double v, int bits);

  std::shared_ptr<const EncoderSettings> settings_;
  // Must point to a buffer before OpenNamespace runs, which dereferences it unchecked.
  Buffer* buf_ = nullptr;
  // Goes up by one for each "{" that OpenNamespace writes; that method writes no matching "}".
  int open_namespaces_ = 0;
  bool disable_error_verbose_ = false;
};

using JsonIOCore = IOCore<JsonEncoder>;

}  // namespace kavrel::log
