#include "log_server/lifecycle/telemetry_listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <nlohmann/json.hpp>

#include "log_server/lifecycle/extensions_api.h"
#include "log_server/support/logger.h"
#include "platform/http_client.h"

namespace {

// Lambda pushes to sandbox.localdomain, a name that resolves inside the sandbox only.
constexpr const char* kSandboxHost = "sandbox.localdomain";
constexpr long kSubscribeTimeoutMs = 5000;
// The platform's batches of platform events are small; this bounds a faulty one.
constexpr size_t kMaxBatchBytes = 1 << 20;
constexpr int kMaxDepth = 16;

std::string sandboxAddress() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(kSandboxHost, nullptr, &hints, &found) != 0 || !found) return {};
  char text[INET_ADDRSTRLEN] = {};
  auto* in = reinterpret_cast<sockaddr_in*>(found->ai_addr);
  std::string out = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? text : "";
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

Status readTelemetryBatch(std::string_view body, InvocationTracker& tracker) {
  // A batch nested deeper than any event of ours is refused; what lies deeper is not kept.
  bool tooDeep = false;
  auto shallow = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) tooDeep = true;
    return depth <= kMaxDepth;
  };
  nlohmann::json batch = nlohmann::json::parse(body, shallow, false);
  if (tooDeep) return Error("telemetry batch nested too deeply");
  if (!batch.is_array()) return Error("telemetry batch is not a JSON array");
  for (const auto& event : batch) {
    if (!event.is_object()) continue;
    auto type = event.find("type");
    auto record = event.find("record");
    if (type == event.end() || !type->is_string() || record == event.end() || !record->is_object()) continue;
    auto id = record->find("requestId");
    if (id == record->end() || !id->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "platform.start") {
      tracker.platformStarted(id->get_ref<const std::string&>());
    } else if (t == "platform.runtimeDone") {
      tracker.runtimeDone(id->get_ref<const std::string&>());
    }
  }
  return Status::Ok();
}

std::string telemetrySubscription(std::string_view uri) {
  // The shortest buffering the platform allows: runtimeDone is what ends an invocation's wait.
  nlohmann::json body = {{"schemaVersion", kTelemetrySchema},
                         {"destination", {{"protocol", "HTTP"}, {"URI", std::string(uri)}}},
                         {"types", {"platform"}},
                         {"buffering", {{"maxItems", 1000}, {"maxBytes", 262144}, {"timeoutMs", 25}}}};
  return body.dump();
}

Status TelemetryListener::start(const std::string& runtimeAPIEndpoint, const std::string& extensionID) {
  std::string address = sandboxAddress();
  std::string host = address.empty() ? "127.0.0.1" : kSandboxHost;
  HttpReceiverOptions options;
  options.address = address.empty() ? "127.0.0.1" : address;
  options.maxBodyBytes = kMaxBatchBytes;
  Status started = receiver_.start(options, [this](const ReceivedRequest& req) {
    if (req.method != "POST") return 405;
    Status read = readTelemetryBatch(req.body, tracker_);
    if (!read.ok()) {
      logger.Debug("[Tarnwick] Telemetry batch refused: {}", read.error().message);
      return 400;
    }
    return 200;
  });
  if (!started.ok()) return started;
  std::string uri = fmt::format("http://{}:{}", host, receiver_.port());
  std::string body = telemetrySubscription(uri);
  static HttpClient client{HttpClientOptions{}};
  HttpRequest req;
  req.method = "PUT";
  req.url = fmt::format("http://{}{}", runtimeAPIEndpoint, kTelemetryPath);
  req.body = body;
  req.timeoutMs = kSubscribeTimeoutMs;
  req.headers = {{"Content-Type", "application/json"},
                 {kExtensionIdHeader, extensionID},
                 {kExtensionNameHeader, kExtensionName},
                 {"User-Agent", kExtensionUserAgent}};
  auto res = client.perform(req);
  if (!res.ok()) {
    receiver_.stop();
    return Error("telemetry subscription: " + res.error().message);
  }
  if (res.value().status != 200) {
    receiver_.stop();
    return Error(fmt::format("telemetry subscription: status {}: {}", res.value().status, res.value().body));
  }
  logger.Debug("[Tarnwick] Subscribed to the Telemetry API at {}", uri);
  return Status::Ok();
}
