// URLs of the object storage client and the percent-encodings its requests
// and signatures use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace kavrel::zub {

// An absolute URL split into the parts the client works with. The path and
// the query are kept as they go on the wire (escaped).
struct URL {
  std::string scheme;     // "http" or "https"
  std::string host;       // host, with ":port" when one was given
  std::string raw_path;   // escaped path, "" or beginning with "/"
  std::string raw_query;  // without the "?"

  // scheme "://" host path ["?" query]
  std::string String() const;
  // Host without its port (brackets of an IPv6 literal removed).
  std::string Hostname() const;
  // The port text, empty when there is none.
  std::string Port() const;
  // The path in decoded form ("%XX" becomes the byte; "+" stays).
  std::string Path() const;
  // The path as sent: RawPath, or "/" when it is empty.
  std::string RequestURI() const;
};

// Parses "scheme://host[:port][/path][?query][#fragment]". A text without
// "://" parses with an empty scheme and host (the endpoint check rejects it).
platform::Result<URL> ParseURL(std::string_view text);

// Resolves a relative reference beginning with "/" (path with an optional
// query) against base: the result keeps base's scheme and host.
platform::Result<URL> ResolveReference(const URL& base, std::string_view reference);

// Query-component decoding: "%XX" becomes the byte XX and "+" a space. On a
// malformed escape the input comes back unchanged together with the error.
struct DecodedText {
  std::string text;
  std::optional<platform::Error> err;
};
DecodedText DecodeUriComponent(std::string_view text);

// Percent-decoding of a path ("+" stays); an invalid escape is an error.
platform::Result<std::string> UnescapePath(std::string_view text);

// Query parameters of a raw query in order of appearance, decoded as query
// components; a parameter without "=" has the empty value. Pairs that do not
// decode are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

}  // namespace kavrel::zub
