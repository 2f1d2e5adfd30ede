#include "log_server/control/layer_version.h"

#include <thread>
#include <vector>

#include "log_server/control/controller_config.h"
#include "log_server/control/sensor_version.h"
#include "log_server/support/logger.h"
#include "platform/lambda_api.h"

namespace {

constexpr const char* kLayerNameFragment = "tarnwick-log-server";

std::vector<std::string> splitColon(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

Result<std::string> layerVersionThrough(LambdaClient& client, const std::string& functionName) {
  auto cfg = client.GetFunctionConfiguration(functionName);
  if (!cfg.ok()) return cfg.error();
  for (const LambdaLayer& layer : cfg.value().Layers) {
    if (!layer.Arn || layer.Arn->find(kLayerNameFragment) == std::string::npos) continue;
    // The first match decides, even when it turns out malformed.
    std::vector<std::string> parts = splitColon(*layer.Arn);
    if (parts.size() < 8) return Error("invalid ARN format");
    return parts[parts.size() - 2] + ":" + parts.back();
  }
  return std::string();
}

}  // namespace

Result<std::string> getLambdaLayerVersion(const std::string& functionName) {
  auto client = LambdaClient::fromEnvironment();
  if (!client.ok()) return client.error();
  return layerVersionThrough(*client.value(), functionName);
}

namespace {
std::string versionOrNothing(const Result<std::string>& version) {
  if (version.ok()) return version.value();
  logger.Debug("[TarnwickExtension] Layer lookup failed: {}", version.error().message);
  return std::string();
}
}  // namespace

void resolveSensorVersion() {
  uint64_t ticket = beginSensorVersionLookup();
  publishSensorVersion(ticket, versionOrNothing(getLambdaLayerVersion(LambdaFunctionName)));
}

std::function<void()> startSensorVersionLookup() {
  uint64_t ticket = beginSensorVersionLookup();
  // The environment is read here, on start-up's thread; only the call runs on the other.
  auto client = LambdaClient::fromEnvironment();
  if (!client.ok()) {
    publishSensorVersion(ticket, versionOrNothing(client.error()));
    return [] {};
  }
  return [ticket, client = client.value(), name = LambdaFunctionName] {
    std::thread([ticket, client, name] {
      publishSensorVersion(ticket, versionOrNothing(layerVersionThrough(*client, name)));
    }).detach();
  };
}
