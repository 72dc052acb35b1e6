// Where listings are written.
#pragma once

#include <memory>
#include <string_view>

#include "platform/result.h"

namespace kavrel::ops {

// A destination of listing lines. Write sends the whole text or fails.
class ListingOutput {
 public:
  virtual ~ListingOutput() = default;
  virtual platform::Status Write(std::string_view text) = 0;
  // Whether a person is reading: then an entry holding control characters
  // or malformed UTF-8 is shown in the shell's quoted form
  // (platform::ShellQuoteForTerminal), so that it cannot drive the
  // terminal or pass for two entries. Otherwise entries go out byte for byte.
  virtual bool IsTerminal() const { return false; }
};

// Standard output, written with write(2) on descriptor 1 (no buffering of
// its own, so every Write is one write as far as the text allows); a
// terminal when descriptor 1 is one at the start.
std::shared_ptr<ListingOutput> StdoutListing();

}  // namespace kavrel::ops
