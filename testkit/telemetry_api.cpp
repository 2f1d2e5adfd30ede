#include "testkit/telemetry_api.h"

#include <httplib.h>

#include <ctime>

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

SubscribeAnswer invalid(const std::string& message) {
  return {400, json{{"errorType", "ValidationError"}, {"errorMessage", message}}.dump()};
}

bool inRange(const json& buffering, const char* name, long lo, long hi, long& out) {
  if (!buffering.contains(name)) return true;
  const json& v = buffering[name];
  if (!v.is_number_integer()) return false;
  long n = v.get<long>();
  if (n < lo || n > hi) return false;
  out = n;
  return true;
}

}  // namespace

std::string telemetryTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return out;
}

TelemetryApi::TelemetryApi() : pusher_([this] { run(); }) {}

TelemetryApi::~TelemetryApi() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  pusher_.join();
}

SubscribeAnswer TelemetryApi::subscribe(const std::string& extensionId, const std::string& body) {
  json req = json::parse(body, nullptr, false);
  if (!req.is_object()) return invalid("body is not a JSON object");
  TelemetrySubscription sub;
  sub.extensionId = extensionId;
  if (!req.contains("schemaVersion") || !req["schemaVersion"].is_string()) return invalid("schemaVersion");
  sub.schemaVersion = req["schemaVersion"].get<std::string>();
  if (sub.schemaVersion != "2022-07-01" && sub.schemaVersion != "2022-12-13" &&
      sub.schemaVersion != "2025-01-29")
    return invalid("unsupported schemaVersion " + sub.schemaVersion);
  const json dest = req.value("destination", json());
  if (!dest.is_object() || dest.value("protocol", "") != "HTTP" || !dest.contains("URI") ||
      !dest["URI"].is_string())
    return invalid("destination must be {\"protocol\":\"HTTP\",\"URI\":...}");
  sub.uri = dest["URI"].get<std::string>();
  if (sub.uri.rfind("http://", 0) != 0) return invalid("URI must be http://");
  const json types = req.value("types", json());
  if (!types.is_array() || types.empty()) return invalid("types");
  for (const auto& t : types) {
    if (!t.is_string() || (t != "platform" && t != "function" && t != "extension")) return invalid("types");
    sub.types.push_back(t.get<std::string>());
  }
  if (req.contains("buffering")) {
    const json& b = req["buffering"];
    if (!b.is_object() || !inRange(b, "maxItems", 1000, 10000, sub.maxItems) ||
        !inRange(b, "maxBytes", 262144, 1048576, sub.maxBytes) ||
        !inRange(b, "timeoutMs", 25, 30000, sub.timeoutMs))
      return invalid("buffering out of range");
  }
  std::lock_guard<std::mutex> lock(mu_);
  subscribers_[extensionId] = Subscriber{sub, {}, {}};
  return {200, "OK"};
}

void TelemetryApi::publish(const std::string& type, json record) {
  json event = {{"time", telemetryTime()}, {"type", type}, {"record", std::move(record)}};
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, s] : subscribers_) {
    if (std::find(s.sub.types.begin(), s.sub.types.end(), "platform") == s.sub.types.end()) continue;
    if (s.buffer.empty()) s.firstBuffered = Clock::now();
    s.buffer.push_back(event);
  }
  cv_.notify_all();
}

void TelemetryApi::setPaused(bool paused) {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = paused;
  cv_.notify_all();
}

std::vector<TelemetrySubscription> TelemetryApi::subscriptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<TelemetrySubscription> out;
  for (const auto& [id, s] : subscribers_) out.push_back(s.sub);
  return out;
}

std::vector<json> TelemetryApi::delivered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return delivered_;
}

void TelemetryApi::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // The next subscriber whose buffer is due: its timeout passed or it holds maxItems.
    auto now = Clock::now();
    auto wake = now + std::chrono::seconds(1);
    Subscriber* due = nullptr;
    for (auto& [id, s] : subscribers_) {
      if (s.buffer.empty() || paused_) continue;
      auto at = s.firstBuffered + std::chrono::milliseconds(s.sub.timeoutMs);
      if (at <= now || static_cast<long>(s.buffer.size()) >= s.sub.maxItems) {
        due = &s;
        break;
      }
      wake = std::min(wake, at);
    }
    if (!due) {
      cv_.wait_until(lock, wake);
      continue;
    }
    std::vector<json> batch;
    batch.swap(due->buffer);
    std::string uri = due->sub.uri;
    lock.unlock();
    size_t slash = uri.find('/', 7);
    httplib::Client client(uri.substr(0, slash));
    client.set_connection_timeout(std::chrono::seconds(1));
    client.set_read_timeout(std::chrono::seconds(2));
    auto res = client.Post(slash == std::string::npos ? "/" : uri.substr(slash), json(batch).dump(),
                           "application/json");
    lock.lock();
    if (res && res->status / 100 == 2) delivered_.insert(delivered_.end(), batch.begin(), batch.end());
  }
}

}  // namespace testkit
