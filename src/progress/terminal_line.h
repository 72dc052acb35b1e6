// One status line that updates in place on a terminal (standard error)
// while a command works, and the stream buffers that keep it out of the way
// of the command's normal output: every write through them first clears the
// line, so the line never mixes with messages, results or errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace kavrel::progress {

// Moves to the start of the line and erases it.
inline constexpr std::string_view kClearLine = "\r\x1b[K";

// Thread-safe: the text source, the drawing and the writes around it share
// one lock. Draws by carriage return, the text cut to the terminal's width
// (FitToWidth) and erase-to-end-of-line.
class TerminalLine {
 public:
  struct Options {
    std::streambuf* terminal = nullptr;  // where the line is drawn
    // The terminal's width in columns now; 0 or less when unknown (80 then).
    std::function<int()> columns;
    std::chrono::milliseconds redraw_every{250};
  };

  explicit TerminalLine(Options options);
  // Stops the ticker and clears the line.
  ~TerminalLine();
  TerminalLine(const TerminalLine&) = delete;
  TerminalLine& operator=(const TerminalLine&) = delete;

  // Starts the thread that redraws the line every `redraw_every`; Stop (or
  // the destructor) joins it. False when the thread cannot start (the line
  // is then drawn only when the source changes).
  bool Start();
  // Joins the ticker and clears the line; idempotent.
  void Stop();

  // What the line shows from now on: `compose` is called (under the line's
  // lock, from the ticker or the calling thread) for each draw; empty text or
  // no source hides the line. Draws at once.
  void SetSource(std::function<std::string()> compose);

  // Writes normal output of a stream to `target`, the line cleared first,
  // and flushes `target`. `mid_line` is that stream's state: whether its
  // last byte ended a line; while any stream is mid-line the line is not
  // drawn, so it never splits a line of normal output.
  std::streamsize WriteAround(std::streambuf* target, bool& mid_line, const char* bytes,
                              std::streamsize count);

  // Whether the line is on the terminal now (for tests).
  bool shown() const;

 private:
  void DrawLocked();
  void ClearLocked();
  void Emit(std::string_view bytes);
  void Tick();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::function<std::string()> compose_;
  bool shown_ = false;
  int streams_mid_line_ = 0;
  bool stopping_ = false;
  std::thread ticker_;
};

// A stream buffer for std::ostream that passes every write to `target`
// through TerminalLine::WriteAround. Unbuffered.
class LineClearingBuf final : public std::streambuf {
 public:
  LineClearingBuf(TerminalLine& line, std::streambuf* target) : line_(line), target_(target) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;
  int sync() override;

 private:
  TerminalLine& line_;
  std::streambuf* target_;
  bool mid_line_ = false;
};

}  // namespace kavrel::progress
