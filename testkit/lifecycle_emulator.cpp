#include "testkit/lifecycle_emulator.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr const char* kFunctionArn = "arn:aws:lambda:us-east-1:123456789012:function:orders-fn";

long long epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

LifecycleEmulator::LifecycleEmulator(EmulatorOptions options) : options_(std::move(options)) {
  server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // An event goes out as headers and body in two writes: with Nagle the body would wait for the
  // extension's delayed ACK (up to 40 ms), which the platform does not add.
  server_.set_tcp_nodelay(true);
  server_.Post("/2020-01-01/extension/register", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mu_);
    registrations_.push_back(recordRequest(req));
    Extension ext;
    ext.id = fmt::format("ext-{}", extensions_.size() + 1);
    if (body.is_object() && body.contains("events") && body["events"].is_array())
      for (const auto& e : body["events"])
        if (e.is_string()) ext.events.insert(e.get<std::string>());
    res.set_header("Lambda-Extension-Identifier", ext.id);
    res.set_content(R"({"functionName":"orders-fn","functionVersion":"$LATEST","handler":"index.handler"})",
                    "application/json");
    extensions_.push_back(std::move(ext));
    cv_.notify_all();
  });
  server_.Get(
      "/2020-01-01/extension/event/next", [this](const httplib::Request& req, httplib::Response& res) {
        std::string id = req.get_header_value("Lambda-Extension-Identifier");
        std::unique_lock<std::mutex> lock(mu_);
        auto find = [&]() -> Extension* {
          for (auto& e : extensions_)
            if (e.id == id) return &e;
          return nullptr;
        };
        if (!find()) {
          res.status = 403;
          res.set_content(R"({"errorType":"Extension.ForbiddenError","errorMessage":"unknown extension"})",
                          "application/json");
          return;
        }
        find()->waiting = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return stopping_ || !find()->pending.empty(); });
        Extension& ext = *find();
        ext.waiting = false;
        if (ext.pending.empty()) {
          res.status = 500;
          return;
        }
        res.set_content(ext.pending.front(), "application/json");
        ext.pending.pop_front();
        cv_.notify_all();
      });
  server_.Put("/2022-07-01/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.get_header_value("Lambda-Extension-Identifier");
    {
      std::lock_guard<std::mutex> lock(mu_);
      bool known = false;
      for (const auto& e : extensions_) known |= e.id == id;
      if (!known) {
        res.status = 403;
        res.set_content(R"({"errorType":"Extension.ForbiddenError","errorMessage":"unknown extension"})",
                        "application/json");
        return;
      }
    }
    SubscribeAnswer a =
        options_.refuseTelemetry
            ? SubscribeAnswer{500, R"({"errorType":"ServiceException","errorMessage":"refused"})"}
            : telemetry_.subscribe(id, req.body);
    res.status = a.status;
    res.set_content(a.body, a.status == 200 ? "text/plain" : "application/json");
    trace(fmt::format("telemetry subscription from {}: {}", id, a.status == 200 ? "accepted" : a.body));
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LifecycleEmulator::~LifecycleEmulator() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  freezer_.reset();  // thawed, so the process can be ended and its cgroup removed
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LifecycleEmulator::endpoint() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void LifecycleEmulator::trace(const std::string& line) const {
  if (options_.trace) options_.trace(line);
}

void LifecycleEmulator::attach(pid_t pid) {
  freezer_ = std::make_unique<ProcessFreezer>(pid);
  trace("freezing with " + freezer_->description());
  if (options_.cpuShare > 0) {
    auto limit = CpuLimit::apply(pid, options_.cpuShare);
    if (limit.ok()) {
      cpu_ = std::move(limit).value();
      cpuNote_ = cpu_->description();
    } else {
      cpuNote_ = "none: " + limit.error().message;
    }
    trace("CPU limit: " + cpuNote_);
  }
}

std::string LifecycleEmulator::freezeMethod() const {
  return freezer_ ? freezer_->description() : "none (no process attached)";
}

std::string LifecycleEmulator::cpuLimit() const {
  return cpuNote_;
}

bool LifecycleEmulator::allWaitingLocked() const {
  for (const auto& e : extensions_)
    if (!e.waiting || !e.pending.empty()) return false;
  return true;
}

bool LifecycleEmulator::waitInitDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return !extensions_.empty() && allWaitingLocked(); });
}

void LifecycleEmulator::push(const std::string& eventType, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : extensions_)
    if (e.events.count(eventType)) e.pending.push_back(body);
  cv_.notify_all();
}

void LifecycleEmulator::freeze() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (frozen_) return;
    frozen_ = true;
  }
  telemetry_.setPaused(true);
  if (freezer_) {
    if (Status s = freezer_->freeze(); !s.ok()) trace("freeze failed: " + s.error().message);
  }
  trace("freeze");
}

void LifecycleEmulator::thaw() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!frozen_) return;
    frozen_ = false;
  }
  if (freezer_) (void)freezer_->thaw();
  telemetry_.setPaused(false);
  trace("thaw");
}

bool LifecycleEmulator::frozen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frozen_;
}

Invocation LifecycleEmulator::invoke(InvokeOptions o) {
  Invocation inv;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++invocations_;
    inv.requestId = o.requestId.empty() ? fmt::format("req-{:04d}", invocations_) : o.requestId;
  }
  thaw();
  inv.started = Clock::now();
  inv.deadlineMs = epochMs() + o.timeout.count();
  trace("invoke " + inv.requestId);
  push("INVOKE",
       json{{"eventType", "INVOKE"},
            {"deadlineMs", inv.deadlineMs},
            {"requestId", inv.requestId},
            {"invokedFunctionArn", kFunctionArn},
            {"tracing", {{"type", "X-Amzn-Trace-Id"}, {"value", "Root=1-00000000-000000000000000000000000"}}}}
           .dump());
  telemetry_.publish("platform.start", {{"requestId", inv.requestId}, {"version", "$LATEST"}});
  if (o.handler) o.handler(inv.requestId);
  std::this_thread::sleep_for(o.tail);
  inv.runtimeDone = Clock::now();
  double duration = msBetween(inv.started, inv.runtimeDone);
  telemetry_.publish("platform.runtimeDone", {{"requestId", inv.requestId},
                                              {"status", "success"},
                                              {"metrics", {{"durationMs", duration}, {"producedBytes", 0}}}});
  {
    std::unique_lock<std::mutex> lock(mu_);
    inv.overran =
        !cv_.wait_until(lock, inv.started + o.timeout, [&] { return stopping_ || allWaitingLocked(); });
  }
  inv.extensionsDone = Clock::now();
  double total = msBetween(inv.started, inv.extensionsDone);
  telemetry_.publish("platform.report", {{"requestId", inv.requestId},
                                         {"status", inv.overran ? "timeout" : "success"},
                                         {"metrics",
                                          {{"durationMs", total},
                                           {"billedDurationMs", static_cast<long>(total) + 1},
                                           {"memorySizeMB", 128},
                                           {"maxMemoryUsedMB", 30}}}});
  trace(fmt::format("runtime done for {} after {:.1f} ms; extensions done {:.1f} ms later{}", inv.requestId,
                    duration, msBetween(inv.runtimeDone, inv.extensionsDone),
                    inv.overran ? " (deadline passed)" : ""));
  if (options_.freezeWhenIdle) freeze();
  return inv;
}

void LifecycleEmulator::shutdown(std::chrono::milliseconds in) {
  thaw();
  trace("shutdown");
  push("SHUTDOWN",
       json{{"eventType", "SHUTDOWN"}, {"shutdownReason", "spindown"}, {"deadlineMs", epochMs() + in.count()}}
           .dump());
}

std::vector<RecordedRequest> LifecycleEmulator::registrations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registrations_;
}

std::set<std::string> LifecycleEmulator::registeredEvents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return extensions_.empty() ? std::set<std::string>() : extensions_.front().events;
}

}  // namespace testkit
