#pragma once
// A small HTTP/1.1 server for requests that local peers push to us (the Lambda Telemetry API):
// one thread polls the listening socket and a few connections; Node's http_parser parses
// every request (request line, headers, Content-Length or chunked body, keep-alive), and a
// body past the set bound closes its connection with 413. Each complete request goes to the
// handler on that thread. start() and stop() from one owning thread; the handler must not block.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.h"
#include "platform/socket.h"

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string body;
};

struct HttpReceiverOptions {
  std::string address = "127.0.0.1";  // a literal IP address; never every address
  uint16_t port = 0;                  // 0: any free port
  size_t maxBodyBytes = 1 << 20;
  size_t maxConnections = 8;  // a further one is closed at once
};

class HttpReceiver {
 public:
  // Returns the HTTP status to answer with (200, 202, 400, ...).
  using Handler = std::function<int(const ReceivedRequest&)>;

  HttpReceiver() = default;
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  // Binds and starts the serving thread. Errors: "<what>: bind: ..." and the like.
  Status start(const HttpReceiverOptions& options, Handler handler);
  uint16_t port() const { return port_; }
  // Ends the thread and closes every connection.
  void stop();

 private:
  void serve();

  HttpReceiverOptions options_;
  Handler handler_;
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd that stop() signals
  uint16_t port_ = 0;
  std::thread thread_;
};
