// The keyed half of an encoder written once for both line formats.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <string_view>

#include "log/buffer.h"
#include "log/field.h"
#include "log/format.h"

namespace kavrel::log {

// A keyed value is its key followed by the element, in every format; only
// the key syntax and the elements differ. CRTP rather than virtual hooks, so
// the calls into the final encoder stay direct on the per-record path.
// Derived provides addKey, the Append* elements, buf_ and open_namespaces_
// (befriending this base). AddReflected stays with each encoder: the formats
// embed reflected values differently.
template <class Derived>
class KeyedEncoder : public ObjectEncoder, public ArrayEncoder {
 public:
  platform::Status AddArray(std::string_view key, const ArrayMarshaler& v) override {
    self().AddKey(key);
    return self().AppendArray(v);
  }
  platform::Status AddObject(std::string_view key, const ObjectMarshaler& v) override {
    self().AddKey(key);
    return self().AppendObject(v);
  }
  void AddBinary(std::string_view key, std::string_view bytes) override {
    BufferPtr b64 = Get();
    AppendBase64(*b64, bytes);
    self().AddString(key, b64->view());
  }
  void AddByteString(std::string_view key, std::string_view bytes) override {
    self().AddKey(key);
    self().AppendByteString(bytes);
  }
  void AddBool(std::string_view key, bool v) override {
    self().AddKey(key);
    self().AppendBool(v);
  }
  void AddComplex128(std::string_view key, std::complex<double> v) override {
    self().AddKey(key);
    self().AppendComplex128(v);
  }
  void AddComplex64(std::string_view key, std::complex<float> v) override {
    self().AddKey(key);
    self().AppendComplex64(v);
  }
  void AddDuration(std::string_view key, std::chrono::nanoseconds v) override {
    self().AddKey(key);
    self().AppendDuration(v);
  }
  void AddFloat64(std::string_view key, double v) override {
    self().AddKey(key);
    self().AppendFloat64(v);
  }
  void AddFloat32(std::string_view key, float v) override {
    self().AddKey(key);
    // Keyed floats are widened first, unlike array elements.
    self().AppendFloat64(static_cast<double>(v));
  }
  void AddInt64(std::string_view key, int64_t v) override {
    self().AddKey(key);
    self().AppendInt64(v);
  }
  void AddUint64(std::string_view key, uint64_t v) override {
    self().AddKey(key);
    self().AppendUint64(v);
  }
  void AddString(std::string_view key, std::string_view v) override {
    self().AddKey(key);
    self().AppendString(v);
  }
  void AddTime(std::string_view key, const Timestamp& v) override {
    self().AddKey(key);
    self().AppendTime(v);
  }
  void OpenNamespace(std::string_view key) override {
    Derived& d = self();
    d.AddKey(key);
    d.buf_->AppendByte('{');
    ++d.open_namespaces_;
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace kavrel::log
