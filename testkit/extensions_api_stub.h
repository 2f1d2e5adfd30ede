#pragma once
// A stand-in for the Lambda Extensions API on loopback: registration and a next-event
// long poll answered from a scriptable list. Real HTTP (cpp-httplib). Thread-safe.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class ExtensionsApiStub {
 public:
  ExtensionsApiStub();
  ~ExtensionsApiStub();

  // host:port, as AWS_LAMBDA_RUNTIME_API takes it.
  std::string endpoint() const;
  int port() const { return port_; }

  // Registration answer; an empty identifier sends no identifier header.
  void setRegisterAnswer(int status, std::string identifier);
  // Queues a next-event answer; polls wait until one is queued.
  void pushEvent(ScriptedAnswer answer);
  void pushShutdown(long long deadlineMs = 0);
  void pushInvoke();

  std::vector<RecordedRequest> registrations() const;
  std::vector<RecordedRequest> nextEventPolls() const;
  // Waits until at least n next-event polls have arrived.
  bool waitForPolls(size_t n, std::chrono::milliseconds timeout) const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int registerStatus_ = 200;
  std::string identifier_ = "test-extension-id";
  std::deque<ScriptedAnswer> events_;
  std::vector<RecordedRequest> registrations_;
  std::vector<RecordedRequest> polls_;
  bool stopping_ = false;
};

RecordedRequest recordRequest(const httplib::Request& req);

}  // namespace testkit
