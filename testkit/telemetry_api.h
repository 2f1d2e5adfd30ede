#pragma once
// The Telemetry API of the lifecycle emulator: subscriptions as Lambda takes them
// (PUT /2022-07-01/telemetry) and the push of buffered platform events to each subscriber's
// HTTP destination as JSON arrays. Nothing is pushed while the environment is frozen.
// Thread-safe.
//
// Platform facts, from the AWS Lambda developer guide: "Telemetry API reference"
// (docs.aws.amazon.com/lambda/latest/dg/telemetry-api-reference.html): schemaVersion
// "2025-01-29", "2022-12-13" or "2022-07-01"; destination {"protocol":"HTTP"|"TCP","URI":..};
// types "platform" | "function" | "extension"; buffering maxItems 1000..10000 (1000),
// maxBytes 262144..1048576 (262144), timeoutMs 25..30000 (1000). Event shapes from "Telemetry
// API Event schema reference" (telemetry-schema-reference.html): {"time","type","record"}, with
// record.requestId in platform.start, platform.runtimeDone (and record.status) and
// platform.report.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct TelemetrySubscription {
  std::string extensionId;
  std::string schemaVersion;
  std::string uri;
  std::vector<std::string> types;
  long maxItems = 1000;
  long maxBytes = 262144;
  long timeoutMs = 1000;
};

struct SubscribeAnswer {
  int status = 200;
  std::string body;
};

class TelemetryApi {
 public:
  TelemetryApi();
  ~TelemetryApi();
  TelemetryApi(const TelemetryApi&) = delete;
  TelemetryApi& operator=(const TelemetryApi&) = delete;

  // One subscribe request; a second one of the same extension replaces its first.
  SubscribeAnswer subscribe(const std::string& extensionId, const std::string& body);
  // Buffers a platform event, time-stamped now, for every subscriber of "platform".
  void publish(const std::string& type, nlohmann::json record);
  void setPaused(bool paused);
  std::vector<TelemetrySubscription> subscriptions() const;
  // Every event pushed so far and accepted by its subscriber.
  std::vector<nlohmann::json> delivered() const;

 private:
  struct Subscriber {
    TelemetrySubscription sub;
    std::vector<nlohmann::json> buffer;
    std::chrono::steady_clock::time_point firstBuffered{};
  };
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Subscriber> subscribers_;
  std::vector<nlohmann::json> delivered_;
  bool paused_ = false;
  bool stop_ = false;
  std::thread pusher_;
};

// "2024-05-01T10:00:00.123Z" for now.
std::string telemetryTime();

}  // namespace testkit
