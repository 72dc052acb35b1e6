// decodeURIComponent over arbitrary bytes, and the encoders it inverts:
// encodeURIComponent and safeURLEncode write only unreserved characters and
// "%XX" escapes, and decoding what they wrote gives the input back.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "zub/url.h"

namespace {

bool OnlyEscapesAnd(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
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
    KAVREL_FUZZ_CHECK(decoded.text == input, "a failed decoding must give the input back");
    KAVREL_FUZZ_CHECK(!decoded.err->Message().empty(), "a failed decoding must say why");
  } else {
    KAVREL_FUZZ_CHECK(decoded.text.size() <= input.size(), "decoding never grows a text");
    const bool plain = input.find_first_of("%+") == std::string_view::npos;
    KAVREL_FUZZ_CHECK(!plain || decoded.text == input, "a text without escapes decodes to itself");
  }

  const std::string encoded = EncodeUriComponent(input);
  KAVREL_FUZZ_CHECK(OnlyEscapesAnd(encoded, "-_.~!'()*"),
                    "encodeURIComponent wrote a byte that is neither unreserved nor an escape");
  const DecodedText round = DecodeUriComponent(encoded);
  KAVREL_FUZZ_CHECK(!round.err, "decoding what encodeURIComponent wrote failed");
  KAVREL_FUZZ_CHECK(round.text == input, "encodeURIComponent does not round-trip");

  const std::string with_slash = EncodeUriComponent(input, "/");
  const DecodedText round_slash = DecodeUriComponent(with_slash);
  KAVREL_FUZZ_CHECK(!round_slash.err && round_slash.text == input,
                    "encodeURIComponent keeping \"/\" does not round-trip");

  const std::string safe = SafeUrlEncode(input);
  KAVREL_FUZZ_CHECK(OnlyEscapesAnd(safe, "-_.~"), "safeURLEncode wrote a reserved byte");
  auto path = UnescapePath(safe);
  KAVREL_FUZZ_CHECK(path.ok() && *path == input, "safeURLEncode does not round-trip as a path");

  // Queries are split and decoded by the same rules; it must not fail on any text.
  for (const auto& [name, value] : ParseQuery(input)) {
    KAVREL_FUZZ_CHECK(name.size() + value.size() <= input.size(), "a query pair grew");
  }
  return 0;
}
