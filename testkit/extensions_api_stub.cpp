#include "testkit/extensions_api_stub.h"

#include <strings.h>

namespace testkit {

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& kv : headers)
    if (strcasecmp(kv.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

RecordedRequest recordRequest(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.target.empty() ? req.path : req.target;
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  r.body = req.body;
  return r;
}

ExtensionsApiStub::ExtensionsApiStub() {
  server_.Post("/2020-01-01/extension/register", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    registrations_.push_back(recordRequest(req));
    cv_.notify_all();
    res.status = registerStatus_;
    if (registerStatus_ == 200 && !identifier_.empty())
      res.set_header("Lambda-Extension-Identifier", identifier_);
    res.set_content("{}", "application/json");
  });
  server_.Get("/2020-01-01/extension/event/next",
              [this](const httplib::Request& req, httplib::Response& res) {
                std::unique_lock<std::mutex> lock(mu_);
                polls_.push_back(recordRequest(req));
                cv_.notify_all();
                cv_.wait(lock, [this] { return stopping_ || !events_.empty(); });
                if (events_.empty()) {
                  res.status = 500;
                  return;
                }
                ScriptedAnswer a = events_.front();
                events_.pop_front();
                res.status = a.status;
                res.set_content(a.body, a.contentType);
              });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ExtensionsApiStub::~ExtensionsApiStub() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string ExtensionsApiStub::endpoint() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void ExtensionsApiStub::setRegisterAnswer(int status, std::string identifier) {
  std::lock_guard<std::mutex> lock(mu_);
  registerStatus_ = status;
  identifier_ = std::move(identifier);
}

void ExtensionsApiStub::pushEvent(ScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(answer));
  cv_.notify_all();
}

void ExtensionsApiStub::pushShutdown(long long deadlineMs) {
  if (deadlineMs == 0) {
    deadlineMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count() +
                 2000;
  }
  pushEvent({200, R"({"eventType":"SHUTDOWN","shutdownReason":"spindown","deadlineMs":)" +
                      std::to_string(deadlineMs) + "}"});
}

void ExtensionsApiStub::pushInvoke() {
  pushEvent({200, R"({"eventType":"INVOKE","deadlineMs":0,"requestId":"r-1"})"});
}

std::vector<RecordedRequest> ExtensionsApiStub::registrations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registrations_;
}

std::vector<RecordedRequest> ExtensionsApiStub::nextEventPolls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return polls_;
}

bool ExtensionsApiStub::waitForPolls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return polls_.size() >= n; });
}

}  // namespace testkit
