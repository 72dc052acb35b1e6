// The decoding of the url-encoded entries of a listing page (the page
// itself is zub::ListPage).
#pragma once

#include <string>
#include <string_view>

namespace kavrel::ops {

// Query-component decoding into `out`: "%XX" becomes the byte XX and "+" a
// blank. A text with a malformed escape is appended as received. Returns
// false in that case.
bool AppendDecoded(std::string& out, std::string_view text);

}  // namespace kavrel::ops
