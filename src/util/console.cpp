/*
 * Handles prompted input and time-stamped messages through one shared Console. ReadSecretAnswer
 * runs ReadAnswer under an EchoOff guard, which changes the terminal for a single read and
 * restores it on destruction.
 */
#include "util/console.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

namespace kavrel::util {

Console& Io() {
  static Console console;
  return console;
}

std::string ReadAnswer(Console& io) {
  io.out->flush();
  std::string line;
  // The end of the input and a blank line both give an empty answer.
  if (!std::getline(*io.in, line)) return "";
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t begin = 0;
  while (begin < line.size() && blank(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !blank(line[end])) ++end;
  // Keeps the first word only: "  abc def" gives begin 2 and end 5, so "abc".
  return line.substr(begin, end - begin);
}

std::string ReadSecretAnswer(Console& io) {
  io.out->flush();
  EchoOff guard(io.in_fd);
  return ReadAnswer(io);
}

void LogPlain(Console& io, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(io.now());
  std::tm local{};
  localtime_r(&t, &local);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  *io.err << line << std::flush;
}

EchoOff::EchoOff(int fd) : fd_(fd) {
  // Input from a pipe or a file has no echo to turn off and is left alone.
  if (fd_ < 0 || isatty(fd_) == 0 || tcgetattr(fd_, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The Enter key still moves the cursor on, so the next prompt starts a line.
  quiet.c_lflag |= ECHONL;
  // Only a change that succeeded is undone by the destructor.
  active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
}

EchoOff::~EchoOff() {
  if (active_) tcsetattr(fd_, TCSANOW, &saved_);
}

}  // namespace kavrel::util
