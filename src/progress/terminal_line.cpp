/*
 * Draws a status line on a terminal and takes it away before other output is written. The ticker
 * thread and SetSource draw through DrawLocked; LineClearingBuf sends its bytes to WriteAround,
 * which clears the line and leaves the redraw to a later tick or source change. The drawing state
 * is guarded by mu_, which callers of DrawLocked, ClearLocked and Emit must already hold. Stop is
 * final: a later Start launches no thread.
 */
#include "progress/terminal_line.h"

#include <system_error>

#include "progress/line_text.h"

namespace kavrel::progress {
namespace {

constexpr int kUnknownWidth = 80;

}  // namespace

TerminalLine::TerminalLine(Options options) : options_(std::move(options)) {}

TerminalLine::~TerminalLine() { Stop(); }

bool TerminalLine::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated call while the ticker runs returns true and starts no second thread.
  if (ticker_.joinable() || stopping_) return ticker_.joinable();
  try {
    ticker_ = std::thread([this] { Tick(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TerminalLine::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that Tick cannot miss it between testing the flag and going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, since Tick must take mu_ again to leave its wait; holding it here
  // would deadlock.
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard<std::mutex> lock(mu_);
  compose_ = nullptr;
  ClearLocked();
}

void TerminalLine::SetSource(std::function<std::string()> compose) {
  std::lock_guard<std::mutex> lock(mu_);
  compose_ = std::move(compose);
  if (!stopping_) DrawLocked();
}

std::streamsize TerminalLine::WriteAround(std::streambuf* target, bool& mid_line, const char* bytes,
                                          std::streamsize count) {
  if (count <= 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  ClearLocked();
  const std::streamsize written = target->sputn(bytes, count);
  target->pubsync();
  const bool now_mid_line = bytes[count - 1] != '\n';
  // Counts streams, not writes: "ab" and then "c\n" on one stream take the counter from 0 to 1 and
  // back to 0.
  if (now_mid_line != mid_line) streams_mid_line_ += now_mid_line ? 1 : -1;
  mid_line = now_mid_line;
  return written;
}

bool TerminalLine::shown() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shown_;
}

void TerminalLine::DrawLocked() {
  // Nothing needs clearing here, because WriteAround hid the line before it raised the counter.
  if (streams_mid_line_ > 0) return;
  // The source runs with mu_ held, so it must not call this object or write through a
  // LineClearingBuf tied to it.
  const std::string text = compose_ ? compose_() : std::string();
  if (text.empty()) {
    ClearLocked();
    return;
  }
  // Asked at each draw, so a resized terminal is followed.
  int columns = options_.columns ? options_.columns() : 0;
  if (columns <= 0) columns = kUnknownWidth;
  std::string frame = "\r";
  frame += FitToWidth(text, columns);
  // Erases what a longer earlier text left behind the new one.
  frame += "\x1b[K";
  Emit(frame);
  shown_ = true;
}

void TerminalLine::ClearLocked() {
  if (!shown_) return;
  Emit(kClearLine);
  shown_ = false;
}

void TerminalLine::Emit(std::string_view bytes) {
  options_.terminal->sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  options_.terminal->pubsync();
}

void TerminalLine::Tick() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Releases mu_ while waiting and holds it again on return, as DrawLocked needs.
    if (wake_.wait_for(lock, options_.redraw_every, [this] { return stopping_; })) break;
    DrawLocked();
  }
}

LineClearingBuf::int_type LineClearingBuf::overflow(int_type ch) {
  // An end-of-file argument carries no character to write, so success is reported.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return line_.WriteAround(target_, mid_line_, &c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize LineClearingBuf::xsputn(const char* bytes, std::streamsize count) {
  return line_.WriteAround(target_, mid_line_, bytes, count);
}

// Every write is flushed as it is made.
int LineClearingBuf::sync() { return 0; }

}  // namespace kavrel::progress
