#include "progress/terminal_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <sstream>
#include <string>

namespace kavrel::progress {
namespace {

// Standard error (where the line is drawn and errors are written) and
// standard output, as string buffers.
struct Streams {
  std::stringbuf terminal;
  std::stringbuf output;
};

TerminalLine::Options OptionsFor(Streams& s, int columns = 80,
                                 std::chrono::milliseconds redraw_every = std::chrono::hours(1)) {
  return {.terminal = &s.terminal,
          .columns = [columns] { return columns; },
          .redraw_every = redraw_every};
}

TEST(TerminalLineTest, DrawsCutToTheWidthAndClearsBeforeEveryWrite) {
  Streams s;
  TerminalLine line(OptionsFor(s, 12));
  LineClearingBuf err_buf(line, &s.terminal);
  LineClearingBuf out_buf(line, &s.output);
  std::ostream err(&err_buf);
  std::ostream out(&out_buf);

  out << "before\n";  // nothing shown: nothing to clear
  line.SetSource([] { return std::string("Staging file list: 1 B of 2 B"); });
  EXPECT_TRUE(line.shown());
  err << "Error: "
      << "boom" << '\n';
  EXPECT_FALSE(line.shown());
  line.SetSource([] { return std::string("again"); });
  out << "result\n";
  line.SetSource([] { return std::string(); });  // empty: hidden, nothing drawn
  line.SetSource([] { return std::string("last"); });
  line.Stop();

  EXPECT_EQ(s.terminal.str(),
            "\rStaging fil\x1b[K"
            "\r\x1b[K"
            "Error: boom\n"
            "\ragain\x1b[K"
            "\r\x1b[K"  // before the result on standard output
            "\rlast\x1b[K"
            "\r\x1b[K");  // at the end
  EXPECT_EQ(s.output.str(), "before\nresult\n");
  EXPECT_FALSE(line.shown());
}

TEST(TerminalLineTest, UnknownWidthIsEightyColumns) {
  Streams s;
  TerminalLine line(OptionsFor(s, 0));
  line.SetSource([] { return std::string(200, 'x'); });
  EXPECT_EQ(s.terminal.str(), "\r" + std::string(79, 'x') + "\x1b[K");
}

TEST(TerminalLineTest, NeverDrawnInsideAnUnfinishedLineOfOutput) {
  Streams s;
  TerminalLine line(OptionsFor(s));
  LineClearingBuf err_buf(line, &s.terminal);
  std::ostream err(&err_buf);
  err << "Error: ";
  line.SetSource([] { return std::string("status"); });
  EXPECT_FALSE(line.shown());
  err << "the end\n";
  line.SetSource([] { return std::string("status"); });
  EXPECT_TRUE(line.shown());
  line.Stop();
  EXPECT_EQ(s.terminal.str(), "Error: the end\n\rstatus\x1b[K\r\x1b[K");
}

// Removes every frame of the line ("\r…\x1b[K") from `text`.
std::string WithoutFrames(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\r') {
      const std::size_t end = text.find("\x1b[K", at);
      if (end == std::string::npos) return out + "<unterminated frame>";
      at = end + 3;
      continue;
    }
    out += text[at++];
  }
  return out;
}

TEST(TerminalLineTest, TickerRedrawsWhileOtherThreadsWrite) {
  Streams s;
  TerminalLine line(OptionsFor(s, 80, std::chrono::milliseconds(1)));
  LineClearingBuf err_buf(line, &s.terminal);
  std::ostream err(&err_buf);
  std::atomic<int> draws{0};
  line.SetSource([&] {
    ++draws;
    return std::string("line ") + std::to_string(draws.load());
  });
  ASSERT_TRUE(line.Start());
  // Writes go on until the ticker has drawn between them a good few times.
  std::string want;
  for (int i = 0; draws < 20 && i < 10'000'000; ++i) {
    err << "message " << i << "\n";
    want += "message " + std::to_string(i) + "\n";
  }
  ASSERT_GE(draws, 20);
  line.Stop();
  const std::string all = s.terminal.str();
  // Normal output is whole and in order; the line only ever sits between
  // lines of it and is gone at the end.
  EXPECT_EQ(WithoutFrames(all), want);
  // The last thing drawn is the clearing (normal output may follow it).
  const std::size_t last = all.rfind('\r');
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(all.compare(last, 4, "\r\x1b[K"), 0) << all.substr(last);
  EXPECT_FALSE(line.shown());
  // A drawn line is followed by another frame or its clearing, never by
  // output on the same row.
  for (std::size_t at = all.find("\x1b[K"); at != std::string::npos;
       at = all.find("\x1b[K", at + 1)) {
    const bool bare_clear = at >= 1 && all[at - 1] == '\r';
    if (!bare_clear && at + 3 < all.size()) {
      EXPECT_EQ(all[at + 3], '\r') << all.substr(at > 20 ? at - 20 : 0, 40);
    }
  }
  for (std::size_t at = all.find('\r'); at != std::string::npos; at = all.find('\r', at + 1)) {
    EXPECT_TRUE(at == 0 || all[at - 1] == '\n' || all.compare(at - 3, 3, "\x1b[K") == 0)
        << all.substr(at > 20 ? at - 20 : 0, 40);
  }
}

}  // namespace
}  // namespace kavrel::progress
