/*
 * Builds log lines out of sections in square brackets. EncodeEntry takes a pooled encoder, writes
 * the entry's own sections into its buffer, copies in the context text held in buf_, adds the
 * call's fields through AddFields, then hands the buffer to the caller and the encoder back to the
 * pool. AddElementSeparator decides on commas from the buffer's last byte, and
 * SafeAddStringWithQuote decides on quotes. Arrays and objects are built by AppendNested in
 * another pooled encoder and written back as one text. Encoders made by New or Clone share
 * ownership of their settings; pooled ones only borrow them.
 */
#include "log/text_encoder.h"

#include "log/config.h"
#include "log/format.h"
#include "log/internal/reflect.h"

namespace kavrel::log {
namespace {

// Never destroyed, like the buffer pool (BufferPool in buffer.cpp).
Pool<TextEncoder>& TextPool() {
  static auto* pool = new Pool<TextEncoder>();
  return *pool;
}

}  // namespace

bool NeedDoubleQuotes(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would read as -61 without the cast, pass the
    // test against 0x20 and force quotes round non-ASCII text.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == '"' || c == '=' || c == '[' || c == '\\' || c == ']') return true;
  }
  return false;
}

std::shared_ptr<const EncoderSettings> NewEncoderSettings(const Config& cfg) {
  auto s = std::make_shared<EncoderSettings>();
  // EncodeEntry only tests this key for emptiness, so clearing it is what drops the time section.
  if (cfg.disable_timestamp) s->time_key.clear();
  s->redactor = cfg.redact;
  return s;
}

std::unique_ptr<TextEncoder> NewTextEncoder(const Config& cfg) {
  return TextEncoder::New(NewEncoderSettings(cfg), cfg.disable_error_verbose);
}

TextEncoder::~TextEncoder() {
  FreeBuffer(buf_);
  FreeBuffer(reflect_buf_);
}

std::unique_ptr<TextEncoder> TextEncoder::New(std::shared_ptr<const EncoderSettings> settings,
                                              bool disable_error_verbose) {
  auto enc = std::make_unique<TextEncoder>();
  // The raw pointer is taken before the move, which leaves settings null; owned_settings_ then
  // keeps the object alive.
  enc->settings_ = settings.get();
  enc->owned_settings_ = std::move(settings);
  enc->buf_ = TakeBuffer();
  enc->disable_error_verbose_ = disable_error_verbose;
  return enc;
}

// Copies the context text into a buffer of its own, so fields added to the copy do not show in the
// original. The namespace count goes along because the copied text may hold braces still to be
// closed.
std::unique_ptr<TextEncoder> TextEncoder::Clone() const {
  auto enc = std::make_unique<TextEncoder>();
  enc->owned_settings_ = owned_settings_;
  enc->settings_ = settings_;
  enc->open_namespaces_ = open_namespaces_;
  enc->disable_error_verbose_ = disable_error_verbose_;
  enc->buf_ = TakeBuffer();
  enc->buf_->Append(buf_->view());
  return enc;
}

// Unlike Clone, starts with an empty buffer and borrows settings_ without owning them, so the
// result must go back through PutTextEncoder while this encoder still exists. The namespace count
// is copied so that EncodeEntry can close braces left open by the context text.
TextEncoder* TextEncoder::cloned() const {
  TextEncoder* enc = TextPool().Take();
  enc->settings_ = settings_;
  enc->open_namespaces_ = open_namespaces_;
  enc->disable_error_verbose_ = disable_error_verbose_;
  enc->buf_ = TakeBuffer();
  return enc;
}

// Clears what cloned sets, so that no pointer to settings or a buffer stays behind in the pool.
// buf_ is dropped, not freed: AppendNested frees it just before this call, and EncodeEntry saves
// it in a local first.
void TextEncoder::PutTextEncoder(TextEncoder* enc) {
  if (enc->reflect_buf_ != nullptr) {
    FreeBuffer(enc->reflect_buf_);
    enc->reflect_buf_ = nullptr;
  }
  enc->settings_ = nullptr;
  enc->buf_ = nullptr;  // whoever took it frees it
  enc->open_namespaces_ = 0;
  enc->disable_error_verbose_ = false;
  TextPool().Give(enc);
}

BufferPtr TextEncoder::EncodeEntry(const Entry& entry, std::span<const Field> fields) const {
  TextEncoder* line = cloned();
  Buffer& b = *line->buf_;
  const EncoderSettings& s = *settings_;
  if (!s.time_key.empty()) {
    line->BeginQuoteFiled();
    line->AppendTime(entry.time);
    line->EndQuoteFiled();
  }
  if (!s.level_key.empty()) {
    line->BeginQuoteFiled();
    line->AppendString(CapitalLevelName(entry.level));
    line->EndQuoteFiled();
  }
  if (!entry.logger_name.empty() && !s.name_key.empty()) {
    line->BeginQuoteFiled();
    line->AppendString(entry.logger_name);
    line->EndQuoteFiled();
  }
  if (entry.caller.defined && !s.caller_key.empty()) {
    line->BeginQuoteFiled();
    line->AddElementSeparator();
    AppendCallerText(b, entry.caller);  // never needs quotes
    line->EndQuoteFiled();
  }
  if (!entry.message.empty()) {
    line->BeginQuoteFiled();
    line->AppendString(entry.message);
    line->EndQuoteFiled();
  }
  // The context's sections were encoded when its fields were added and are copied as they stand.
  // BeginQuoteFiled puts no space before the first section of an empty buffer, so the space is
  // added here.
  if (!buf_->empty()) {
    b.AppendByte(' ');
    b.Append(buf_->view());
  }
  line->AddFields(fields);
  // The count started from the context's, so this closes the namespaces of both the context and
  // the fields. It runs before the stack section, which therefore stands outside them.
  line->CloseOpenNamespaces();
  if (!entry.stack.empty() && !s.stacktrace_key.empty()) {
    line->BeginQuoteFiled();
    line->AddString(s.stacktrace_key, entry.stack);
    line->EndQuoteFiled();
  }
  b.Append(s.line_ending.empty() ? std::string_view("\n") : std::string_view(s.line_ending));
  // Saved first, because PutTextEncoder sets the encoder's buf_ to null.
  Buffer* out = line->buf_;
  PutTextEncoder(line);
  return BufferPtr(out);
}

void TextEncoder::AddFields(std::span<const Field> fields) {
  for (const Field& f : fields) {
    // EncodeError opens and closes its own sections, one or two of them, so it must not run inside
    // the bracket pair below.
    if (f.type == FieldType::kError) {
      EncodeError(f);
      continue;
    }
    BeginQuoteFiled();
    const bool text = f.type == FieldType::kString || f.type == FieldType::kByteString;
    // With a redactor, every text goes through Scrub and CutFieldText. Without one, only a text
    // over the limit does, and a shorter one goes straight to AddTo without an extra copy.
    if (text && settings_->redactor) {
      AddString(f.key, CutFieldText(settings_->redactor->Scrub(f.text)));
    } else if (text && f.text.size() > kMaxFieldTextSize) {
      AddString(f.key, CutFieldText(f.text));
    } else {
      f.AddTo(*this);
    }
    EndQuoteFiled();
  }
}

void TextEncoder::EncodeError(const Field& f) {
  const platform::Error& e = *f.error();
  const platform::Redactor* redactor = settings_->redactor.get();
  const auto fit = [redactor](const std::string& text) {
    return CutFieldText(redactor != nullptr ? redactor->Scrub(text) : text);
  };
  const std::string message = fit(e.Message());
  BeginQuoteFiled();
  AddString(f.key, message);
  EndQuoteFiled();
  if (disable_error_verbose_) return;
  const std::optional<std::string> verbose = e.Verbose();
  if (!verbose) return;
  const std::string verbose_text = fit(*verbose);
  // Compared after scrubbing and cutting, so a verbose form that would read the same as the
  // message is not written twice. Two cut texts that share their kept part still differ if their
  // full lengths do, since the note names the length.
  if (verbose_text == message) return;
  std::string key(f.key);
  key += "Verbose";
  BeginQuoteFiled();
  AddString(key, verbose_text);
  EndQuoteFiled();
}

std::string CutFieldText(std::string_view text) {
  if (text.size() <= kMaxFieldTextSize) return std::string(text);
  // Take 5000 bytes with a two-byte character at offsets 4095 and 4096: text[4096] is a
  // continuation byte, so keep drops to 4095 and the character is left out whole. The index is in
  // range because the text is longer than the limit. The note is added on top of the kept bytes.
  std::size_t keep = kMaxFieldTextSize;
  // Back to the start of a character: at most three continuation bytes.
  for (int k = 0; k < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80;
       ++k) {
    --keep;
  }
  std::string out(text.substr(0, keep));
  out += "... (cut, ";
  out += std::to_string(text.size());
  out += " bytes in all)";
  return out;
}

void TextEncoder::CloseOpenNamespaces() {
  for (int i = 0; i < open_namespaces_; ++i) buf_->AppendByte('}');
  open_namespaces_ = 0;
}

void TextEncoder::BeginQuoteFiled() {
  if (!buf_->empty()) buf_->AppendByte(' ');
  buf_->AppendByte('[');
}

// After an opening bracket or the equals sign of a key nothing is added; after a finished value,
// such as the 1 in a=1, a comma is. Calling it twice in a row is harmless, as the second call
// finds the comma.
void TextEncoder::AddElementSeparator() {
  if (buf_->empty()) return;
  switch (buf_->back()) {
    case ' ':
    case ',':
    case ':':
    case '=':
    case '[':
    case '{':
      return;
    default:
      buf_->AppendByte(',');
  }
}

void TextEncoder::AddKey(std::string_view key) {
  AddElementSeparator();
  SafeAddStringWithQuote(key);
  buf_->AppendByte('=');
}

void TextEncoder::SafeAddStringWithQuote(std::string_view s) {
  if (NeedDoubleQuotes(s)) {
    buf_->AppendByte('"');
    AppendEscaped(*buf_, s);
    buf_->AppendByte('"');
  } else {
    AppendEscaped(*buf_, s);
  }
}

template <class Marshal>
platform::Status TextEncoder::AppendNested(char open, char close, const Marshal& marshal) {
  AddElementSeparator();
  TextEncoder* inner = cloned();
  // The inner encoder inherits the outer count but has an empty buffer, so only namespaces opened
  // beyond this mark have braces to close here.
  const int outer_namespaces = inner->open_namespaces_;
  inner->buf_->AppendByte(open);
  platform::Status st = marshal(*inner);
  // Namespaces opened inside the value close with it, so its braces balance.
  for (int i = outer_namespaces; i < inner->open_namespaces_; ++i) inner->buf_->AppendByte('}');
  inner->buf_->AppendByte(close);
  // The value goes in as one text: an array of 1 and 2 becomes [1,2], and its bracket makes
  // NeedDoubleQuotes put quotes round it. When marshal fails, what it had written so far is still
  // closed and added, and the caller gets the status.
  AppendByteString(inner->buf_->view());
  FreeBuffer(inner->buf_);
  PutTextEncoder(inner);
  return st;
}

platform::Status TextEncoder::AppendArray(const ArrayMarshaler& v) {
  return AppendNested('[', ']', [&v](TextEncoder& e) { return v.MarshalLogArray(e); });
}

platform::Status TextEncoder::AppendObject(const ObjectMarshaler& v) {
  return AppendNested('{', '}', [&v](TextEncoder& e) { return v.MarshalLogObject(e); });
}

// The buffer is taken on first use and then reused by this encoder, so a view of it holds only
// until the next call.
Buffer& TextEncoder::ResetReflectBuf() {
  if (reflect_buf_ == nullptr) {
    reflect_buf_ = TakeBuffer();
  } else {
    reflect_buf_->Reset();
  }
  return *reflect_buf_;
}

template <class Json>
platform::Status TextEncoder::AppendReflectedValue(const Json& v) {
  Buffer& rb = ResetReflectBuf();
  if (platform::Status st = AppendReflectedJson(rb, v); !st.ok()) return st;
  AppendByteString(rb.view());
  return {};
}

platform::Status TextEncoder::AppendReflected(const nlohmann::json& v) {
  return AppendReflectedValue(v);
}
platform::Status TextEncoder::AppendReflected(const nlohmann::ordered_json& v) {
  return AppendReflectedValue(v);
}

platform::Status TextEncoder::AddReflected(std::string_view key, const nlohmann::json& v) {
  Buffer& rb = ResetReflectBuf();
  // The JSON is encoded before the key is written, so a failure leaves buf_ untouched, with no key
  // lacking its value.
  if (platform::Status st = AppendReflectedJson(rb, v); !st.ok()) return st;
  AddKey(key);
  AppendByteString(rb.view());
  return {};
}

platform::Status TextEncoder::AddReflected(std::string_view key, const nlohmann::ordered_json& v) {
  Buffer& rb = ResetReflectBuf();
  if (platform::Status st = AppendReflectedJson(rb, v); !st.ok()) return st;
  AddKey(key);
  AppendByteString(rb.view());
  return {};
}

void TextEncoder::AppendBool(bool v) {
  AddElementSeparator();
  buf_->Append(v ? "true" : "false");
}

void TextEncoder::AppendByteString(std::string_view bytes) {
  AddElementSeparator();
  SafeAddStringWithQuote(bytes);
}

void TextEncoder::AppendComplex128(std::complex<double> v) {
  AddElementSeparator();
  AppendFloatText(*buf_, v.real(), 64);
  buf_->AppendByte('+');
  AppendFloatText(*buf_, v.imag(), 64);
  buf_->AppendByte('i');
}

void TextEncoder::AppendComplex64(std::complex<float> v) {
  AppendComplex128({static_cast<double>(v.real()), static_cast<double>(v.imag())});
}

void TextEncoder::AppendDuration(std::chrono::nanoseconds v) {
  AddElementSeparator();
  AppendDurationText(*buf_, v);  // never needs quotes
}

void TextEncoder::AppendFloat64(double v) {
  AddElementSeparator();
  AppendFloatText(*buf_, v, 64);
}

void TextEncoder::AppendFloat32(float v) {
  AddElementSeparator();
  AppendFloatText(*buf_, static_cast<double>(v), 32);
}

void TextEncoder::AppendInt64(int64_t v) {
  AddElementSeparator();
  buf_->AppendInt(v);
}

void TextEncoder::AppendUint64(uint64_t v) {
  AddElementSeparator();
  buf_->AppendUint(v);
}

void TextEncoder::AppendString(std::string_view v) {
  AddElementSeparator();
  SafeAddStringWithQuote(v);
}

void TextEncoder::AppendTime(const Timestamp& v) { AppendTimeText(*buf_, v); }

}  // namespace kavrel::log
