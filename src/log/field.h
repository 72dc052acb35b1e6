// Typed fields of a record and the encoder interfaces they are written with.
//
// A Field refers to, and does not copy, the key, text, error or value it is
// given: build fields inside the logging call's argument list (temporaries
// live until the call returns), or keep what they refer to alive while the
// field is used. That is what keeps a record free of allocations.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/clock.h"
#include "platform/result.h"

namespace kavrel::log {

class ArrayEncoder;
class ObjectEncoder;

// A value that writes itself as an array of elements.
class ArrayMarshaler {
 public:
  virtual ~ArrayMarshaler() = default;
  virtual platform::Status MarshalLogArray(ArrayEncoder& enc) const = 0;
};

// A value that writes itself as keyed values.
class ObjectMarshaler {
 public:
  virtual ~ObjectMarshaler() = default;
  virtual platform::Status MarshalLogObject(ObjectEncoder& enc) const = 0;
};

// Keyed values (a record's fields, an object's members).
class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;
  virtual platform::Status AddArray(std::string_view key, const ArrayMarshaler& v) = 0;
  virtual platform::Status AddObject(std::string_view key, const ObjectMarshaler& v) = 0;
  virtual void AddBinary(std::string_view key, std::string_view bytes) = 0;
  virtual void AddByteString(std::string_view key, std::string_view bytes) = 0;
  virtual void AddBool(std::string_view key, bool v) = 0;
  virtual void AddComplex128(std::string_view key, std::complex<double> v) = 0;
  virtual void AddComplex64(std::string_view key, std::complex<float> v) = 0;
  virtual void AddDuration(std::string_view key, std::chrono::nanoseconds v) = 0;
  virtual void AddFloat64(std::string_view key, double v) = 0;
  virtual void AddFloat32(std::string_view key, float v) = 0;
  virtual void AddInt64(std::string_view key, int64_t v) = 0;
  virtual void AddUint64(std::string_view key, uint64_t v) = 0;
  virtual void AddString(std::string_view key, std::string_view v) = 0;
  virtual void AddTime(std::string_view key, const Timestamp& v) = 0;
  virtual platform::Status AddReflected(std::string_view key, const nlohmann::json& v) = 0;
  virtual platform::Status AddReflected(std::string_view key, const nlohmann::ordered_json& v) = 0;
  virtual void OpenNamespace(std::string_view key) = 0;
};

// Elements of an array.
class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual platform::Status AppendArray(const ArrayMarshaler& v) = 0;
  virtual platform::Status AppendObject(const ObjectMarshaler& v) = 0;
  virtual void AppendBool(bool v) = 0;
  virtual void AppendByteString(std::string_view bytes) = 0;
  virtual void AppendComplex128(std::complex<double> v) = 0;
  virtual void AppendComplex64(std::complex<float> v) = 0;
  virtual void AppendDuration(std::chrono::nanoseconds v) = 0;
  virtual void AppendFloat64(double v) = 0;
  virtual void AppendFloat32(float v) = 0;
  virtual void AppendInt64(int64_t v) = 0;
  virtual void AppendUint64(uint64_t v) = 0;
  virtual void AppendString(std::string_view v) = 0;
  virtual void AppendTime(const Timestamp& v) = 0;
  virtual platform::Status AppendReflected(const nlohmann::json& v) = 0;
  virtual platform::Status AppendReflected(const nlohmann::ordered_json& v) = 0;
};

enum class FieldType : uint8_t {
  kSkip,
  kBool,
  kInt64,
  kUint64,
  kFloat64,
  kFloat32,
  kComplex128,
  kComplex64,
  kString,
  kByteString,
  kBinary,
  kDuration,
  kTime,
  kError,
  kReflected,
  kOrderedReflected,
  kArray,
  kObject,
  kInline,
  kNamespace,
  kStrings,
  kInt64s,
};

class Field {
 public:
  FieldType type = FieldType::kSkip;
  std::string_view key;
  int64_t integer = 0;  // ints, bools, durations, float bits, time (ns since epoch)
  int32_t aux = 0;      // time zone offset, element count
  union {
    std::string_view text;  // strings, bytes
    const void* ptr;        // errors, values, marshalers, arrays
    double imag;            // imaginary part of complex values
  };

  Field() : text() {}

  // Writes the field through the keyed operation of its kind. A failing
  // array, object or reflected value leaves "<key>Error" with the failure.
  void AddTo(ObjectEncoder& enc) const;

  // For error fields: the error, or nullptr.
  const platform::Error* error() const {
    return type == FieldType::kError ? static_cast<const platform::Error*>(ptr) : nullptr;
  }
};

Field Skip();
Field String(std::string_view key, std::string_view value);
Field ByteString(std::string_view key, std::string_view bytes);
Field Binary(std::string_view key, std::string_view bytes);  // written as base64
Field Bool(std::string_view key, bool value);
Field Int(std::string_view key, int64_t value);
Field Int64(std::string_view key, int64_t value);
Field Int32(std::string_view key, int32_t value);
Field Uint(std::string_view key, uint64_t value);
Field Uint64(std::string_view key, uint64_t value);
Field Uint32(std::string_view key, uint32_t value);
Field Uintptr(std::string_view key, uintptr_t value);
Field Float64(std::string_view key, double value);
Field Float32(std::string_view key, float value);
Field Complex128(std::string_view key, std::complex<double> value);
Field Complex64(std::string_view key, std::complex<float> value);
Field Duration(std::string_view key, std::chrono::nanoseconds value);
Field Time(std::string_view key, std::chrono::system_clock::time_point value);  // local zone
Field Time(std::string_view key, const Timestamp& value);

// Errors go under the key "error"; an absent error renders as "[]".
Field Err(const platform::Error& e);
Field Err(const std::optional<platform::Error>& e);
Field Err(const platform::Status& s);
Field NilErr();
Field NamedErr(std::string_view key, const platform::Error& e);

// A reflected value, written as compact JSON. Use ordered_json for records
// whose members must keep their declaration order.
Field Any(std::string_view key, const nlohmann::json& value);
Field Any(std::string_view key, const nlohmann::ordered_json& value);

Field Array(std::string_view key, const ArrayMarshaler& value);
Field Object(std::string_view key, const ObjectMarshaler& value);
// The object's keyed values go straight into the record.
Field Inline(const ObjectMarshaler& value);
// Fields after it are nested under key until the end of the record.
Field Namespace(std::string_view key);
Field Strings(std::string_view key, std::span<const std::string> values);
Field Ints(std::string_view key, std::span<const int64_t> values);

}  // namespace kavrel::log
