// A cpp-httplib server that lets its handler write the reply bytes itself.
// cpp-httplib parses the request; the handler then writes whatever bytes it
// wants (a well-formed reply, half a reply, nothing) straight to the socket
// and says whether the connection ends. That is how faults that a proper
// HTTP server never produces reach the client under test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/result.h"

namespace kavrel::emulator::internal {

struct IncomingRequest {
  std::string method;
  std::string target;
  std::vector<HeaderField> headers;  // from the raw request head
  std::string body;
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
// server's worker threads, several at once.
class HttpListener {
 public:
  using Handler = std::function<void(const IncomingRequest&, ReplyWriter&)>;

  HttpListener(Handler handler, std::chrono::seconds keep_alive_timeout);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds 127.0.0.1:port (0: ephemeral); returns the bound port once the
  // listener accepts connections.
  platform::Result<std::uint16_t> Start(std::uint16_t port);
  void Stop();
  bool running() const { return running_.load(); }

  // Waits `duration` or until Stop; false when cut short by Stop.
  bool SleepFor(std::chrono::milliseconds duration);
  bool stopping() const { return stopping_.load(); }

 private:
  class Server;

  Handler handler_;
  std::chrono::seconds keep_alive_timeout_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;  // guarded by sleep_mutex_
};

// "HTTP/1.1 <status> <reason>" phrase for the usual codes; "" for others.
std::string StandardReason(int status);

}  // namespace kavrel::emulator::internal
