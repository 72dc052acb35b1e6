// A small HTTP/1.1 server behind both of the emulator's listeners. It hands
// the handler the request head before any body byte is read, so the handler
// can refuse a request before its body (answering "Expect: 100-continue" with
// the refusal), read only part of a body and hang up, or write any bytes it
// likes, a broken reply included. Bodies may come with Content-Length or
// chunked. Connections are kept alive.
//
// One thread per connection, so a slow client holds only its own thread:
//  - at most `max_connections` connections are served at once; a connection
//    beyond that is answered at once with `busy_reply` (a 503) and closed,
//    and past a further kMaxBusyConnections the listener stops accepting
//    until one ends (the kernel queues the newcomers);
//  - a connection that sends nothing is closed after the keep-alive time;
//  - a request head must arrive in full within `head_timeout` of its first
//    byte, else the client gets "408 Request Timeout" and the connection ends;
//  - a body that stalls for kReadTimeout (10 s) without a byte ends the
//    connection.
// With a latency set, the first bytes of each reply (an interim "100
// Continue" included) go out no sooner than that long after the request's
// head arrived, as a network round trip would add; the wait is in the
// connection's own thread, so each connection is delayed on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/result.h"

namespace kavrel::emulator::internal {

class ZubConnection;

// One request of a connection. Not thread-safe; lives on the connection's thread.
class ZubExchange {
 public:
  enum class BodyStatus {
    kOk,        // the whole body was read
    kTooLarge,  // longer than the limit (the connection will close)
    kStopped,   // `stop_after` bytes read, the rest left unread
    kBroken,    // malformed chunking, early end of stream or a timeout
  };

  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  std::vector<HeaderField> headers;

  std::optional<std::string> Header(std::string_view name) const;  // first value
  std::size_t HeaderCount(std::string_view name) const;
  bool has_body() const { return chunked_ || content_length_ > 0; }
  std::uint64_t content_length() const { return content_length_; }
  bool chunked() const { return chunked_; }

  // Reads the body into `out` (appending), answering "Expect: 100-continue"
  // first. Stops after `stop_after` bytes when given.
  BodyStatus ReadBody(std::string* out, std::size_t limit,
                      std::size_t stop_after = static_cast<std::size_t>(-1));
  bool body_done() const { return body_done_; }

  // Sends bytes to the client (the first ones once the listener's latency
  // has passed since the head arrived).
  void Write(std::string_view bytes);
  // Ends the connection after this exchange.
  void Close() { close_ = true; }
  // Ends the connection after this exchange with a TCP reset (RST) instead
  // of an orderly close; unsent bytes are dropped.
  void Reset() {
    close_ = true;
    reset_ = true;
  }
  // Waits up to `limit`; false as soon as the server stops or the client
  // hangs up, true when the time ran out.
  bool Hold(std::chrono::milliseconds limit);
  // Whether the connection may stay open if the reply goes out now: the rest
  // of a body is drained afterwards, unless it is large or the client still
  // waits for "100 Continue" before sending it.
  bool CanKeepAlive() const;
  bool closing() const { return close_; }

 private:
  friend class ZubConnection;
  explicit ZubExchange(ZubConnection& conn) : conn_(conn) {}
  // The body of Content-Length bytes, read into `out` up to `stop_after`.
  BodyStatus ReadSizedBody(std::string* out, std::size_t stop_after);
  // Reads the size line of the next chunk (after the end of the previous
  // one) into `size`; false when it is malformed or cannot be read.
  bool ReadChunkSize(std::uint64_t* size);
  // Reads the trailer fields up to the empty line ending the body; false
  // when they cannot be read.
  bool SkipTrailers();
  // Waits, before the first bytes of the reply, until `reply_not_before_`;
  // cut short when the server stops or the client hangs up.
  void AwaitLatency();

  ZubConnection& conn_;
  std::uint64_t content_length_ = 0;
  bool chunked_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_done_ = false;
  bool close_ = false;
  bool reset_ = false;
  bool wrote_ = false;
  // The earliest time the reply may start: the head's arrival plus the
  // listener's latency.
  std::chrono::steady_clock::time_point reply_not_before_;
  bool latency_served_ = false;  // the reply's first bytes waited for it
  // chunked decoding state
  std::uint64_t chunk_left_ = 0;
  bool chunk_end_ = false;
  std::uint64_t read_so_far_ = 0;
};

// How much of the machine one listener may take.
struct ServerLimits {
  std::chrono::seconds keep_alive_timeout{5};  // idle time before a connection ends
  std::chrono::milliseconds head_timeout{10000};
  std::size_t max_connections = 128;
  // Added before each reply, counted from the arrival of its request head.
  std::chrono::milliseconds latency{0};
  // The whole reply sent to a connection beyond `max_connections`; empty:
  // a bare 503 "Service Unavailable".
  std::function<std::string()> busy_reply;
};

class ZubServer {
 public:
  using Handler = std::function<void(ZubExchange&)>;

  // Connections refused with the busy reply at once, beyond those served.
  static constexpr std::size_t kMaxBusyConnections = 64;

  ZubServer(Handler handler, ServerLimits limits);
  ~ZubServer();
  ZubServer(const ZubServer&) = delete;
  ZubServer& operator=(const ZubServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and starts accepting.
  platform::Result<std::uint16_t> Start(std::uint16_t port);
  // Stops accepting, ends every connection and joins every thread.
  void Stop();
  bool running() const { return running_.load(); }
  bool stopping() const { return stopping_.load(); }

  // Waits `duration` or until Stop; false when cut short by Stop.
  bool SleepFor(std::chrono::milliseconds duration);

  std::uint64_t accepted_connections() const { return accepted_.load(); }

 private:
  friend class ZubConnection;
  void AcceptLoop();
  void Reap(bool all);
  // Serves one connection until it ends (the socket stays open).
  void Serve(int fd);
  // Sends the busy reply, then reads what the client still sends for a
  // moment so that the reply is not lost to a reset.
  void RefuseBusy(int fd);

  Handler handler_;
  ServerLimits limits_;
  int listen_fd_ = -1;
  std::thread accept_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> accepted_{0};

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu_;
  std::list<Worker> workers_;  // guarded by workers_mu_
  std::size_t serving_ = 0;    // connections being served; guarded by workers_mu_

  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
};

}  // namespace kavrel::emulator::internal
