// The bracketed text line format of the log file:
//   [time] [LEVEL] [name] [caller] [message] context [key=value] ... [stack=...]
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "log/buffer.h"
#include "log/entry.h"
#include "log/field.h"
#include "log/io_core.h"
#include "log/keyed_encoder.h"
#include "platform/redact.h"

namespace kavrel::log {

struct Config;

// Shared read-only by an encoder and all its clones; the same values
// configure the JSON-lines alternative.
struct EncoderSettings {
  std::string message_key = "message";
  std::string level_key = "level";
  std::string time_key = "time";  // empty: no time section
  std::string name_key = "name";
  std::string caller_key = "caller";
  std::string function_key;  // the function name is never written
  std::string stacktrace_key = "stack";
  std::string line_ending = "\n";
  // When present, text and error fields are scrubbed of its secrets before
  // they are cut (Config::Redact), so no cut leaves part of a secret.
  std::shared_ptr<const platform::Redactor> redactor;
};

std::shared_ptr<const EncoderSettings> NewEncoderSettings(const Config& cfg);

// Not thread-safe by itself; an output core only reads its encoder while
// logging, and every line is built in a fresh encoder from the pool.
class TextEncoder final : public KeyedEncoder<TextEncoder> {
 public:
  TextEncoder() = default;
  TextEncoder(const TextEncoder&) = delete;
  TextEncoder& operator=(const TextEncoder&) = delete;
  ~TextEncoder() override;

  static std::unique_ptr<TextEncoder> New(std::shared_ptr<const EncoderSettings> settings,
                                          bool disable_error_verbose);

  // A copy carrying this encoder's context fields.
  std::unique_ptr<TextEncoder> Clone() const;
  // One whole line, ending in the line ending.
  BufferPtr EncodeEntry(const Entry& entry, std::span<const Field> fields) const;
  // Each field in its own section (errors in one or two).
  void AddFields(std::span<const Field> fields);
  std::string_view text() const { return buf_->view(); }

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
  void AppendFloat32(float v) override;
  void AppendInt64(int64_t v) override;
  void AppendUint64(uint64_t v) override;
  void AppendString(std::string_view v) override;
  void AppendTime(const Timestamp& v) override;
  platform::Status AppendReflected(const nlohmann::json& v) override;
  platform::Status AppendReflected(const nlohmann::ordered_json& v) override;

 private:
  friend class KeyedEncoder<TextEncoder>;

  TextEncoder* cloned() const;
  static void PutTextEncoder(TextEncoder* enc);

  void BeginQuoteFiled();
  void EndQuoteFiled() { buf_->AppendByte(']'); }
  void AddElementSeparator();
  void AddKey(std::string_view key);
  void SafeAddStringWithQuote(std::string_view s);
  void EncodeError(const Field& f);
  void CloseOpenNamespaces();
  template <class Marshal>
  platform::Status AppendNested(char open, char close, const Marshal& marshal);
  template <class Json>
  platform::Status AppendReflectedValue(const Json& v);
  Buffer& ResetReflectBuf();

  std::shared_ptr<const EncoderSettings> owned_settings_;  // only in encoders outside the pool
  const EncoderSettings* settings_ = nullptr;
  Buffer* buf_ = nullptr;
  int open_namespaces_ = 0;
  bool disable_error_verbose_ = false;
  Buffer* reflect_buf_ = nullptr;
};

// NewTextEncoder: settings from the configuration, disable-error-verbose copied.
std::unique_ptr<TextEncoder> NewTextEncoder(const Config& cfg);

// The output core that encodes records as text lines.
using TextIOCore = IOCore<TextEncoder>;

// Longest text or error message a field writes whole. A record carries
// texts that remote services wrote (error messages, ids); a longer one is
// cut to this many bytes (at a character boundary) and followed by a note
// of its full length, "... (cut, N bytes in all)", so that a huge error
// message cannot flood the log.
inline constexpr std::size_t kMaxFieldTextSize = 4096;

// The text as a field writes it: whole, or cut with the note.
std::string CutFieldText(std::string_view text);

// Whether a text needs double quotes in a line.
bool NeedDoubleQuotes(std::string_view s);

}  // namespace kavrel::log
