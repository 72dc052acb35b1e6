// decodeURIComponent over arbitrary bytes, and the percent-encoder it inverts:
// every style writes only its safe bytes and "%XX" escapes (and "+" for a
// space where the style says so), and decoding what it wrote gives the input
// back.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/encoding.h"
#include "zub/url.h"

namespace {

// Accepts a text made only of letters, digits, bytes listed in extra and complete upper-case
// escapes. An empty text passes.
bool OnlyEscapesAnd(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Two bytes must follow the percent sign: for "%4", 0 + 2 >= 2 rejects it, which also keeps
      // the reads below inside the text.
      if (i + 2 >= text.size()) return false;
      // "%2F" passes and "%2f" does not, though both name the same byte, so the encoder is held to
      // one spelling.
      if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
          std::islower(static_cast<unsigned char>(text[i + 1])) ||
          std::islower(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
      i += 2;
      continue;
    }
    if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavrel::zub;
  const std::string_view input = kavrel::fuzz::AsText(data, size);

  const DecodedText decoded = DecodeUriComponent(input);
  if (decoded.err) {
    // Callers can use text without looking at err first, since a failure hands back the undecoded
    // input.
    KAVREL_FUZZ_CHECK(decoded.text == input, "a failed decoding must give the input back");
    KAVREL_FUZZ_CHECK(!decoded.err->Message().empty(), "a failed decoding must say why");
  } else {
    KAVREL_FUZZ_CHECK(decoded.text.size() <= input.size(), "decoding never grows a text");
    const bool plain = input.find_first_of("%+") == std::string_view::npos;
    // The identity is claimed only for input with neither "%" nor "+"; any other input has just
    // the size bound to meet.
    KAVREL_FUZZ_CHECK(!plain || decoded.text == input, "a text without escapes decodes to itself");
  }

  namespace platform = kavrel::platform;
  struct StyleCase {
    platform::PercentStyle style;
    std::string_view written;  // bytes besides letters, digits and escapes
    platform::PlusSign plus;
    const char* what;
  };
  // In each row, written and plus must agree with the style. The form row allows "+" and decodes
  // it as a space, so a literal plus left unescaped would pass the byte check but fail the round
  // trip.
  const StyleCase styles[] = {
      {.style = platform::kUriComponent,
       .written = "-_.~!'()*",
       .plus = platform::PlusSign::kSpace,
       .what = "object key"},
      {.style = platform::kUriComponentPath,
       .written = "-_.~!'()*/",
       .plus = platform::PlusSign::kSpace,
       .what = "object key keeping \"/\""},
      {.style = platform::kStrictComponent,
       .written = "-_.~",
       .plus = platform::PlusSign::kLiteral,
       .what = "strict component"},
      {.style = platform::kStrictPath,
       .written = "-_.~/",
       .plus = platform::PlusSign::kLiteral,
       .what = "strict path"},
      {.style = platform::kFormComponent,
       .written = "-_.~+",
       .plus = platform::PlusSign::kSpace,
       .what = "form component"},
  };
  for (const StyleCase& c : styles) {
    const std::string encoded = platform::PercentEncode(input, c.style);
    KAVREL_FUZZ_CHECK(OnlyEscapesAnd(encoded, c.written), c.what);
    auto back = platform::PercentDecode(encoded, c.plus);
    // ok() is tested first, so a failed decoding is reported by the check and never dereferenced.
    KAVREL_FUZZ_CHECK(back.ok() && *back == input, c.what);
  }
  // The strict style must escape "/", "+" and the space, so the path decoder meets no byte it
  // could read in two ways.
  auto path = UnescapePath(platform::PercentEncode(input, platform::kStrictComponent));
  KAVREL_FUZZ_CHECK(path.ok() && *path == input,
                    "a strict component does not round-trip as a path");

  // Queries are split and decoded by the same rules; it must not fail on any text.
  for (const auto& [name, value] : ParseQuery(input)) {
    // The bound is for each pair against the whole input, not for the sum over pairs.
    KAVREL_FUZZ_CHECK(name.size() + value.size() <= input.size(), "a query pair grew");
  }
  return 0;
}
