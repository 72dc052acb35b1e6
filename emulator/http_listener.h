// The cloud API listener: an HTTP server that lets its handler write the
// reply bytes itself. The server reads the request (head and body); the
// handler then writes whatever bytes it wants (a well-formed reply, half a
// reply, nothing) straight to the socket and says whether the connection
// ends. That is how faults that a proper HTTP server never produces reach the
// client under test. Connections, deadlines and limits are those of
// ZubServer (see zub_server.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/zub_server.h"
#include "platform/result.h"

namespace kavrel::emulator::internal {

struct IncomingRequest {
  std::string method;
  std::string target;
  std::vector<HeaderField> headers;  // spelling and order as received
  std::string body;
  // The body was longer than the listener's limit; `body` is then empty and
  // the connection ends after the reply.
  bool body_too_large = false;
};

// Writes the reply of one request: one Write or Reset per request (a Reset
// after a Write ends that connection by reset instead).
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Sends `bytes`; with `close` the connection ends right after them.
  virtual void Write(const std::string& bytes, bool close) = 0;
  // Sends `bytes`, then ends the connection with a TCP reset (RST) instead of
  // an orderly close.
  virtual void Reset(const std::string& bytes) = 0;
  // Waits `duration` before (or after) writing; false when cut short because
  // the listener stops or the client hung up. Not a write.
  virtual bool Hold(std::chrono::milliseconds duration) = 0;
};

// Thread-safe: Start/Stop from one controlling thread; the handler runs on the
// server's connection threads, several at once.
class HttpListener {
 public:
  using Handler = std::function<void(const IncomingRequest&, ReplyWriter&)>;

  // Bodies longer than `max_body` bytes are not read (see body_too_large).
  HttpListener(Handler handler, ServerLimits limits, std::size_t max_body);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds 127.0.0.1:port (0: ephemeral); returns the bound port once the
  // listener accepts connections.
  platform::Result<std::uint16_t> Start(std::uint16_t port);
  void Stop();
  bool running() const { return server_.running(); }

  // Waits `duration` or until Stop; false when cut short by Stop.
  bool SleepFor(std::chrono::milliseconds duration) { return server_.SleepFor(duration); }
  bool stopping() const { return server_.stopping(); }

 private:
  void Serve(ZubExchange& ex);

  Handler handler_;
  std::size_t max_body_;
  ZubServer server_;
};

// "HTTP/1.1 <status> <reason>" phrase for the usual codes; "" for others.
std::string StandardReason(int status);

}  // namespace kavrel::emulator::internal
