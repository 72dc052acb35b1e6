// Decoders for the content encodings a server may apply to a reply body.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavrel::platform {

// Validates the header of the first gzip member, as a streaming decoder does
// before it yields any byte: "EOF" for an empty input, "unexpected EOF" for a
// cut-off header, "gzip: invalid header" for anything that is not gzip.
Status CheckGzipHeader(std::string_view data);

// Decodes one or more concatenated gzip members.
Result<std::string> GunzipAll(std::string_view data);

// Decodes raw DEFLATE data (RFC 1951, no zlib or gzip wrapper).
Result<std::string> InflateRaw(std::string_view data);

}  // namespace kavrel::platform
