// Raw HTTP over a loopback socket for the emulator tests: exact bytes in,
// exact bytes out, no client library re-casing headers or decoding bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/emulator.h"

namespace kavrel::emulator::testing {

struct RawResult {
  std::string bytes;   // everything read
  bool closed = false; // the server closed the connection (EOF seen, or a reset)
  bool reset = false;  // the connection ended with a reset (ECONNRESET)
};

// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(std::uint16_t port);

// Connects, writes `request`, reads until the server closes or `wait` passes.
RawResult Exchange(std::uint16_t port, const std::string& request,
                   std::chrono::milliseconds wait = std::chrono::seconds(10));

struct ParsedReply {
  int status = 0;
  std::string reason;
  std::vector<HeaderField> headers;
  std::string body;
  std::optional<std::string> Header(std::string_view name) const;
};
// nullopt when `bytes` holds no complete head.
std::optional<ParsedReply> ParseReply(const std::string& bytes);

// A request to the cloud API, signed like the client signs it. Fields can be
// spoiled one at a time to test refusals.
struct ApiRequest {
  std::string action = "DescribeDataRepositoryTaskStatus";
  std::string version = "2022-05-19";
  std::string body = "{}";
  std::string host;       // "127.0.0.1:PORT"
  std::string timestamp;  // default: now
  Key key{std::string(kDemoSecretId), std::string(kDemoSecretKey), ""};
  std::vector<HeaderField> extra_headers;  // appended after the built-in ones
  bool close = true;                       // ask the server to close afterwards

  // The request bytes; `authorization` replaces the computed value when set.
  std::string Build(const std::optional<std::string>& authorization = std::nullopt) const;
  std::string Authorization() const;
};

std::string NowTimestamp();
// Inflates a gzip (window_bits 15+16) or raw deflate (-15) body.
std::string Inflate(const std::string& data, int window_bits);

}  // namespace kavrel::emulator::testing
