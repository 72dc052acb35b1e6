// The console a run talks through: the standard streams, the clock of the
// dialogue's time stamps and the run's secrets, so tests can script answers,
// pin the time and see what is scrubbed. The program uses the defaults. Not
// thread-safe: used on the main thread only.
#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/redact.h"
#include "platform/result.h"

namespace kavrel::config {

struct Console {
  std::istream* in = &std::cin;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  // Descriptor behind `in`, used to switch terminal echo off for secrets;
  // -1 when `in` is no terminal (test streams).
  int in_fd = 0;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // The run's secrets: scrubbed from every service text printed (ConsoleSafe).
  std::shared_ptr<platform::Redactor> secrets = std::make_shared<platform::Redactor>();
};

// How a failure that ends a command is shown on the console.
enum class ShowOn {
  kOutput,           // its text and a line break on standard output
  kError,            // its text and a line break on standard error
  kErrorWithPrefix,  // "Error: ", its text and a line break on standard error
  kAlreadyShown,     // its lines were written while the command ran
};

// A failure that says how it is shown; its text is shown exactly as given.
class ConsoleFailure final : public platform::ErrorPayload {
 public:
  ConsoleFailure(ShowOn where, std::string text) : where_(where), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  ShowOn where() const { return where_; }

 private:
  ShowOn where_;
  std::string text_;
};

// A failure shown `where`, with the given text.
platform::Error ShownOn(ShowOn where, std::string text);

// Reads one answer line and returns its first word: leading blanks are
// skipped, the word ends at a blank or the line end, and the rest of the line
// is dropped. An empty line or the end of input gives "".
std::string ReadAnswer(Console& io);

// As ReadAnswer, but nullopt when the input has ended before anything was
// read, not even an empty line: there is no one to answer.
std::optional<std::string> ReadAnswerUnlessEnded(Console& io);

// As ReadAnswer, but when the input is a terminal the typed text is not
// echoed (only the closing line break is).
std::string ReadSecretAnswer(Console& io);

// A text that may hold what a remote service sent (an error message, a
// code, an id), made safe to print on the console: scrubbed of the run's
// secrets (io.secrets) and with its control characters escaped
// (platform::EscapeControls), so that it stays on its line and cannot
// drive the terminal. Every such text is printed through it.
std::string ConsoleSafe(const Console& io, std::string_view text);

// The plain diagnostic logger: one record on standard error prefixed with
// the local "YYYY/MM/DD HH:MM:SS ", ending with a line break.
void LogPlain(Console& io, std::string_view message);

// Switches echo off on a terminal descriptor for its lifetime and restores
// the previous settings afterwards, also when an interrupt or termination
// signal ends the process meanwhile; does nothing for other descriptors.
// One at a time.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  void Disarm();
  int fd_;
  bool active_ = false;
  termios saved_{};
};

}  // namespace kavrel::config
