/*
 * Carries one request at a time from the connection to the handler: Serve copies the head, reads
 * the body up to the limit, and passes both on with a writer wrapped around the raw exchange. An
 * oversized body still reaches the handler, emptied and flagged, while other read failures are
 * answered here with a 400 and never reach it. The writer lives on the stack of Serve, so a
 * handler must not keep a reference to it.
 */
#include "emulator/http_listener.h"

namespace kavrel::emulator::internal {
namespace {

class ExchangeWriter final : public ReplyWriter {
 public:
  explicit ExchangeWriter(ZubExchange& ex) : ex_(ex) {}
  void Write(const std::string& bytes, bool close) override {
    if (!bytes.empty()) ex_.Write(bytes);
    if (close) ex_.Close();
    // Set even for empty bytes, so Write("", false) counts as a reply and Serve does not close the
    // connection after it.
    written_ = true;
  }
  void Reset(const std::string& bytes) override {
    if (!bytes.empty()) ex_.Write(bytes);
    ex_.Reset();
    written_ = true;
  }
  bool Hold(std::chrono::milliseconds duration) override { return ex_.Hold(duration); }
  bool written() const { return written_; }

 private:
  ZubExchange& ex_;
  bool written_ = false;
};

}  // namespace

HttpListener::HttpListener(Handler handler, ServerLimits limits, std::size_t max_body)
    : handler_(std::move(handler)),
      max_body_(max_body),
      server_([this](ZubExchange& ex) { Serve(ex); }, std::move(limits)) {}

// Stops first because the server's callback holds this and uses handler_ and max_body_.
HttpListener::~HttpListener() { Stop(); }

platform::Result<std::uint16_t> HttpListener::Start(std::uint16_t port) {
  return server_.Start(port);
}

void HttpListener::Stop() { server_.Stop(); }

void HttpListener::Serve(ZubExchange& ex) {
  IncomingRequest in;
  in.method = ex.method;
  in.target = ex.target;
  in.headers = ex.headers;
  switch (ex.ReadBody(&in.body, max_body_)) {
    case ZubExchange::BodyStatus::kOk:
      break;
    case ZubExchange::BodyStatus::kTooLarge:
      in.body.clear();
      in.body_too_large = true;
      // Requested before the handler runs, so the connection ends even if the handler passes close
      // as false.
      ex.Close();
      break;
    default:
      ex.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ex.Close();
      return;
  }
  ExchangeWriter writer(ex);
  handler_(in, writer);
  // Hold does not count as a write, so a handler that only waits still ends the connection.
  if (!writer.written()) ex.Close();
}

std::string StandardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace kavrel::emulator::internal
