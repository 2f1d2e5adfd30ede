#pragma once
// A stand-in controller on loopback over real HTTP or HTTPS (cpp-httplib): records every
// request (gzip bodies inflated) and answers as scripted. Thread-safe.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct ControllerRequest {
  std::string method;
  std::string target;  // as on the request line (absolute form when it came through a proxy)
  std::string path;    // origin form: path and query
  std::multimap<std::string, std::string> headers;
  // The body, inflated: cpp-httplib inflates a gzip body itself (and answers 400 without
  // calling us when it is no valid gzip). Content-Length still tells the size as sent.
  std::string body;
  // The body came with Content-Encoding gzip and inflated (cpp-httplib refuses it otherwise).
  bool gzipValid = false;
  int remotePort = 0;                                // tells connections apart
  std::chrono::steady_clock::time_point received{};  // when the whole request had arrived
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct ControllerReply {
  int status = 200;
  std::map<std::string, std::string> headers{};
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
  bool hang = false;  // never answer until releaseHangs() or the stub goes away
  // How the body goes out after the status line and headers.
  enum class Body {
    kWhole,           // as it is, with its Content-Length
    kBreaksOff,       // Content-Length 100 more than `body`, then the connection closes
    kEndlessChunked,  // 1 KiB chunks, one after the other, for as long as the client reads
    kDrip,            // Content-Length of 10 MB, one byte every 50 ms
  } bodyShape = Body::kWhole;
};

struct ControllerStubOptions {
  bool tls = false;  // HTTPS with certFile/keyFile
  std::string certFile{};
  std::string keyFile{};
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  int keepAliveTimeoutSec = 5;
  // Called for every request on the server's thread, before the answer (load tools count
  // here); with keepRequests false nothing is stored, so memory stays flat.
  std::function<void(const ControllerRequest&)> onRequest{};
  bool keepRequests = true;
};

class ControllerStub {
 public:
  explicit ControllerStub(ControllerStubOptions options = {});
  ~ControllerStub();
  ControllerStub(const ControllerStub&) = delete;
  ControllerStub& operator=(const ControllerStub&) = delete;

  int port() const { return port_; }
  std::string host() const { return options_.host; }
  // scheme://host:port
  std::string baseUrl() const;
  bool running() const { return running_; }

  // Stops listening (new connections are refused) and starts again on the same port.
  void stop();
  bool start();

  // The answer to requests whose path starts with `pathPrefix` ("" matches all); the
  // longest matching prefix wins. One-shot answers are used first, in order.
  void setReply(const std::string& pathPrefix, ControllerReply reply);
  void pushReply(const std::string& pathPrefix, ControllerReply reply);
  void releaseHangs();

  std::vector<ControllerRequest> requests(const std::string& pathPrefix = "") const;
  bool waitForRequests(const std::string& pathPrefix, size_t n, std::chrono::milliseconds timeout) const;
  // Requests whose handling has begun (also ones still delayed or hanging).
  size_t arrivals() const { return arrivals_; }
  void clear();

 private:
  void install();
  void handle(const httplib::Request& req, httplib::Response& res);
  ControllerReply replyFor(const std::string& path);

  ControllerStubOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<size_t> arrivals_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, ControllerReply> replies_;
  std::map<std::string, std::deque<ControllerReply>> oneShots_;
  std::vector<ControllerRequest> requests_;
  uint64_t hangEpoch_ = 0;
  bool closing_ = false;
  std::atomic<bool> closingFlag_{false};  // closing_, for body writers that hold no lock
};

}  // namespace testkit
