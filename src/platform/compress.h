// Decoders for the content encodings a server may apply to a reply body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavrel::platform {

// Validates the header of the first gzip member, as a streaming decoder does
// before it yields any byte: "EOF" for an empty input, "unexpected EOF" for a
// cut-off header, "gzip: invalid header" for anything that is not gzip.
Status CheckGzipHeader(std::string_view data);

// Decoded bodies larger than this fail: a few kilobytes of compressed input
// can expand to gigabytes.
inline constexpr std::size_t kDefaultMaxDecodedBytes = std::size_t{64} << 20;

// Decodes one or more concatenated gzip members; fails once the output
// would exceed `max_size` bytes.
Result<std::string> GunzipAll(std::string_view data,
                              std::size_t max_size = kDefaultMaxDecodedBytes);

// Decodes raw DEFLATE data (RFC 1951, no zlib or gzip wrapper), up to
// `max_size` bytes of output.
Result<std::string> InflateRaw(std::string_view data,
                               std::size_t max_size = kDefaultMaxDecodedBytes);

}  // namespace kavrel::platform
