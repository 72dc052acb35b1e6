/*
 * Builds one JSON object per log record by appending text straight to a buffer. A long-lived
 * encoder holds its context fields already encoded, as a fragment without the outer braces, and
 * EncodeEntry copies that fragment between the entry's own values and the fields of the call.
 * Commas need no extra state: AddElementSeparator decides from the last byte written, so it has to
 * run before a key or element is added. open_namespaces_ counts the braces still to be closed and
 * has to travel with the fragment. Marshalers are handed this same object, so nested values land
 * in the same buffer.
 */
#include "log/json_encoder.h"

#include <cmath>
#include <limits>

#include "log/format.h"
#include "log/internal/reflect.h"

namespace kavrel::log {

JsonEncoder::~JsonEncoder() { FreeBuffer(buf_); }

std::unique_ptr<JsonEncoder> JsonEncoder::New(std::shared_ptr<const EncoderSettings> settings,
                                              bool disable_error_verbose) {
  auto enc = std::make_unique<JsonEncoder>();
  enc->settings_ = std::move(settings);
  enc->buf_ = TakeBuffer();
  enc->disable_error_verbose_ = disable_error_verbose;
  return enc;
}

std::unique_ptr<JsonEncoder> JsonEncoder::Clone() const {
  auto enc = New(settings_, disable_error_verbose_);
  // The copied bytes may end inside an open namespace, such as "a":{"b":1 with a count of 1.
  // Without the count, lines from the clone would lack the closing brace.
  enc->open_namespaces_ = open_namespaces_;
  enc->buf_->Append(buf_->view());
  return enc;
}

BufferPtr JsonEncoder::EncodeEntry(const Entry& entry, std::span<const Field> fields) const {
  // Lines in this format are rare enough that a heap encoder does no harm.
  JsonEncoder line;
  line.settings_ = settings_;
  line.disable_error_verbose_ = disable_error_verbose_;
  line.open_namespaces_ = open_namespaces_;
  line.buf_ = TakeBuffer();
  const EncoderSettings& s = *settings_;
  line.buf_->AppendByte('{');
  if (!s.level_key.empty()) line.AddString(s.level_key, CapitalLevelName(entry.level));
  if (!s.time_key.empty()) line.AddTime(s.time_key, entry.time);
  if (!entry.logger_name.empty() && !s.name_key.empty()) {
    line.AddString(s.name_key, entry.logger_name);
  }
  if (entry.caller.defined && !s.caller_key.empty()) {
    BufferPtr c = Get();
    AppendCallerText(*c, entry.caller);
    line.AddString(s.caller_key, c->view());
  }
  if (!s.message_key.empty()) line.AddString(s.message_key, entry.message);
  // With no context the separator has to be skipped too, or a record without fields would end in a
  // comma before the closing brace.
  if (!buf_->empty()) {
    line.AddElementSeparator();
    line.buf_->Append(buf_->view());
  }
  line.AddFields(fields);
  // Closes the namespaces opened by the context and by this call's fields. It comes before the
  // stack trace so that the trace sits at the top level of the record, not inside the last
  // namespace.
  for (int i = 0; i < line.open_namespaces_; ++i) line.buf_->AppendByte('}');
  if (!entry.stack.empty() && !s.stacktrace_key.empty()) {
    line.AddString(s.stacktrace_key, entry.stack);
  }
  line.buf_->AppendByte('}');
  line.buf_->Append(s.line_ending.empty() ? std::string_view("\n")
                                          : std::string_view(s.line_ending));
  Buffer* out = line.buf_;
  // Ownership moves to the returned BufferPtr. Clearing buf_ keeps the destructor of line from
  // freeing the buffer the caller is about to read.
  line.buf_ = nullptr;
  return BufferPtr(out);
}

void JsonEncoder::AddFields(std::span<const Field> fields) {
  for (const Field& f : fields) {
    const platform::Error* e = f.error();
    // Error fields do not go through Field::AddTo, which writes the message alone; here the longer
    // text can follow it.
    if (e == nullptr) {
      f.AddTo(*this);
      continue;
    }
    const std::string message = e->Message();
    AddString(f.key, message);
    if (disable_error_verbose_) continue;
    // The longer text is added only when it says something the message does not. An error under
    // the key "error" then gets a second value under "errorVerbose".
    if (auto verbose = e->Verbose(); verbose && *verbose != message) {
      AddString(std::string(f.key) + "Verbose", *verbose);
    }
  }
}

void JsonEncoder::AddElementSeparator() {
  if (buf_->empty()) return;
  // After an opening bracket, a colon or a comma the next item follows directly; after anything
  // else a value has just ended. Text inside strings cannot mislead this test, because a finished
  // string ends in its quote.
  switch (buf_->back()) {
    case '{':
    case '[':
    case ':':
    case ',':
      return;
    default:
      buf_->AppendByte(',');
  }
}

void JsonEncoder::AddKey(std::string_view key) {
  AddElementSeparator();
  AppendQuoted(key);
  buf_->AppendByte(':');
}

void JsonEncoder::AppendQuoted(std::string_view s) {
  buf_->AppendByte('"');
  AppendEscaped(*buf_, s);
  buf_->AppendByte('"');
}

void JsonEncoder::AppendFloat(double v, int bits) {
  AddElementSeparator();
  // JSON has no NaN or infinities: those are written as strings.
  if (std::isnan(v) || std::isinf(v)) {
    buf_->AppendByte('"');
    AppendFloatText(*buf_, v, bits);
    buf_->AppendByte('"');
    return;
  }
  AppendFloatText(*buf_, v, bits);
}

platform::Status JsonEncoder::AppendArray(const ArrayMarshaler& v) {
  AddElementSeparator();
  buf_->AppendByte('[');
  platform::Status st = v.MarshalLogArray(*this);
  // Written even when the marshaler failed, so the brackets stay balanced and the caller can still
  // add its error text after the array.
  buf_->AppendByte(']');
  return st;
}

platform::Status JsonEncoder::AppendObject(const ObjectMarshaler& v) {
  AddElementSeparator();
  // Namespaces opened while v writes itself belong to this object. Remembering the outer count
  // lets the loop below close just those and leave the enclosing ones open.
  const int outer = open_namespaces_;
  buf_->AppendByte('{');
  platform::Status st = v.MarshalLogObject(*this);
  for (; open_namespaces_ > outer; --open_namespaces_) buf_->AppendByte('}');
  buf_->AppendByte('}');
  return st;
}

void JsonEncoder::AppendBool(bool v) {
  AddElementSeparator();
  buf_->Append(v ? "true" : "false");
}
void JsonEncoder::AppendByteString(std::string_view bytes) {
  AddElementSeparator();
  AppendQuoted(bytes);
}
void JsonEncoder::AppendComplex128(std::complex<double> v) {
  AddElementSeparator();
  buf_->AppendByte('"');
  AppendFloatText(*buf_, v.real(), 64);
  buf_->AppendByte('+');
  AppendFloatText(*buf_, v.imag(), 64);
  buf_->Append("i\"");
}
void JsonEncoder::AppendComplex64(std::complex<float> v) {
  AppendComplex128({static_cast<double>(v.real()), static_cast<double>(v.imag())});
}
void JsonEncoder::AppendDuration(std::chrono::nanoseconds v) {
  AddElementSeparator();
  buf_->AppendByte('"');
  AppendDurationText(*buf_, v);
  buf_->AppendByte('"');
}
void JsonEncoder::AppendFloat64(double v) { AppendFloat(v, 64); }
void JsonEncoder::AppendFloat32(float v) { AppendFloat(static_cast<double>(v), 32); }
void JsonEncoder::AppendInt64(int64_t v) {
  AddElementSeparator();
  buf_->AppendInt(v);
}
void JsonEncoder::AppendUint64(uint64_t v) {
  AddElementSeparator();
  buf_->AppendUint(v);
}
void JsonEncoder::AppendString(std::string_view v) {
  AddElementSeparator();
  AppendQuoted(v);
}
void JsonEncoder::AppendTime(const Timestamp& v) {
  AddElementSeparator();
  buf_->AppendByte('"');
  AppendTimeText(*buf_, v);
  buf_->AppendByte('"');
}
platform::Status JsonEncoder::AppendReflected(const nlohmann::json& v) {
  BufferPtr tmp = Get();
  // Encodes into a temporary buffer first, so a failure leaves the array as it was, without a
  // stray comma.
  if (auto st = AppendReflectedJson(*tmp, v); !st.ok()) return st;
  AddElementSeparator();
  buf_->Append(tmp->view());
  return {};
}
platform::Status JsonEncoder::AppendReflected(const nlohmann::ordered_json& v) {
  BufferPtr tmp = Get();
  if (auto st = AppendReflectedJson(*tmp, v); !st.ok()) return st;
  AddElementSeparator();
  buf_->Append(tmp->view());
  return {};
}

platform::Status JsonEncoder::AddReflected(std::string_view key, const nlohmann::json& v) {
  BufferPtr tmp = Get();
  // The key is written only after the value has been encoded. A failure thus leaves no key without
  // a value, and Field::AddTo can add its error field in that place.
  if (auto st = AppendReflectedJson(*tmp, v); !st.ok()) return st;
  AddKey(key);
  buf_->Append(tmp->view());
  return {};
}
platform::Status JsonEncoder::AddReflected(std::string_view key, const nlohmann::ordered_json& v) {
  BufferPtr tmp = Get();
  if (auto st = AppendReflectedJson(*tmp, v); !st.ok()) return st;
  // AddKey ends with the colon, so the value is appended directly, without a separator.
  AddKey(key);
  buf_->Append(tmp->view());
  return {};
}

}  // namespace kavrel::log
