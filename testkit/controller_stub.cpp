#include "testkit/controller_stub.h"

#include <strings.h>

namespace testkit {

namespace {

// The path and query of a request target, also when it came in absolute form.
std::string originForm(const std::string& target) {
  size_t scheme = target.find("://");
  if (scheme == std::string::npos || target[0] == '/') return target;
  size_t slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

}  // namespace

std::string ControllerRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

bool ControllerRequest::hasHeader(const std::string& name) const {
  for (const auto& kv : headers)
    if (strcasecmp(kv.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

ControllerStub::ControllerStub(ControllerStubOptions options) : options_(std::move(options)) {
  port_ = options_.port;
  start();
}

ControllerStub::~ControllerStub() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  closingFlag_ = true;
  cv_.notify_all();
  stop();
}

std::string ControllerStub::baseUrl() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return (options_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void ControllerStub::install() {
  if (options_.tls) {
    server_ = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Hanging answers hold a worker each; keep plenty.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Without it the answer's head and body wait on each other (Nagle against delayed ACK):
  // 40 ms per request.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(options_.keepAliveTimeoutSec);
  server_->set_payload_max_length(256u << 20);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Get(".*", handler);
}

bool ControllerStub::start() {
  if (running_) return true;
  install();
  if (port_ == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) return false;
  } else {
    // The port may still be held by connections of the previous run for a moment.
    bool bound = false;
    for (int i = 0; i < 200 && !bound; ++i) {
      bound = server_->bind_to_port(options_.host, port_);
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!bound) return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  running_ = true;
  return true;
}

void ControllerStub::stop() {
  if (!server_) return;
  releaseHangs();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  running_ = false;
}

void ControllerStub::setReply(const std::string& pathPrefix, ControllerReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[pathPrefix] = std::move(reply);
}

void ControllerStub::pushReply(const std::string& pathPrefix, ControllerReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  oneShots_[pathPrefix].push_back(std::move(reply));
}

void ControllerStub::releaseHangs() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++hangEpoch_;
  }
  cv_.notify_all();
}

ControllerReply ControllerStub::replyFor(const std::string& path) {
  // Longest matching prefix, one-shot answers before standing ones.
  std::deque<ControllerReply>* shots = nullptr;
  size_t best = 0;
  for (auto& [prefix, queue] : oneShots_) {
    if (!queue.empty() && path.rfind(prefix, 0) == 0 && (!shots || prefix.size() >= best)) {
      shots = &queue;
      best = prefix.size();
    }
  }
  if (shots) {
    ControllerReply r = shots->front();
    shots->pop_front();
    return r;
  }
  const ControllerReply* standing = nullptr;
  best = 0;
  for (const auto& [prefix, reply] : replies_) {
    if (path.rfind(prefix, 0) == 0 && (!standing || prefix.size() >= best)) {
      standing = &reply;
      best = prefix.size();
    }
  }
  return standing ? *standing : ControllerReply{};
}

void ControllerStub::handle(const httplib::Request& req, httplib::Response& res) {
  ++arrivals_;
  ControllerRequest r;
  r.received = std::chrono::steady_clock::now();
  r.method = req.method;
  r.target = req.target.empty() ? req.path : req.target;
  r.path = originForm(r.target);
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  r.body = req.body;
  r.gzipValid = strcasecmp(r.header("Content-Encoding").c_str(), "gzip") == 0;
  r.remotePort = req.remote_port;

  if (options_.onRequest) options_.onRequest(r);
  std::unique_lock<std::mutex> lock(mu_);
  ControllerReply reply = replyFor(r.path);
  if (options_.keepRequests) requests_.push_back(std::move(r));
  cv_.notify_all();
  uint64_t epoch = hangEpoch_;
  if (reply.hang) {
    cv_.wait(lock, [&] { return closing_ || hangEpoch_ != epoch; });
  } else if (reply.delay.count() > 0) {
    cv_.wait_for(lock, reply.delay, [&] { return closing_ || hangEpoch_ != epoch; });
  }
  lock.unlock();
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  using Body = ControllerReply::Body;
  switch (reply.bodyShape) {
    case Body::kWhole:
      res.set_content(reply.body, "application/json");
      break;
    case Body::kBreaksOff:
      // A provider that gives up makes the server close the connection.
      res.set_content_provider(reply.body.size() + 100, "application/json",
                               [body = reply.body](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size());
                                 return false;
                               });
      break;
    case Body::kEndlessChunked:
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        static const std::string chunk(1024, ' ');
        return !closingFlag_ && sink.write(chunk.data(), chunk.size());
      });
      break;
    case Body::kDrip:
      res.set_content_provider(size_t{10} << 20, "application/json",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 return !closingFlag_ && sink.write(" ", 1);
                               });
      break;
  }
}

std::vector<ControllerRequest> ControllerStub::requests(const std::string& pathPrefix) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ControllerRequest> out;
  for (const auto& r : requests_)
    if (r.path.rfind(pathPrefix, 0) == 0) out.push_back(r);
  return out;
}

bool ControllerStub::waitForRequests(const std::string& pathPrefix, size_t n,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : requests_)
      if (r.path.rfind(pathPrefix, 0) == 0) ++count;
    return count >= n;
  });
}

void ControllerStub::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

}  // namespace testkit
