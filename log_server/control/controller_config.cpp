#include "log_server/control/controller_config.h"

#include <unistd.h>

#include "log_server/control/sensor_version.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/codec.h"
#include "platform/env.h"

ControllerConfig controllerConfig;
ContentTypePattern contentTypePattern;
std::string LambdaFunctionName;

LoggingModeType loggingModeStrToInt(std::string_view s) {
  if (s == "default") return DefaultMode;
  if (s == "metadata") return MetadataMode;
  if (s == "minimum") return MinimumMode;
  if (s == "nologging") return NoLoggingMode;
  return DefaultMode;
}

const char* loggingModeIntToStr(LoggingModeType m) {
  switch (m) {
    case MetadataMode:
      return "metadata";
    case MinimumMode:
      return "minimum";
    case NoLoggingMode:
      return "nologging";
    default:
      return "default";
  }
}

std::vector<std::string> splitComma(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(value.substr(start));
      return out;
    }
    out.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

namespace {
uint64_t sizeSetting(const char* name, uint64_t fallback) {
  auto parsed = parseUnsignedDecimal(getEnv(name));
  return parsed && *parsed != 0 ? *parsed : fallback;
}

bool certVerifySetting(const std::string& v) {
  return !(v == "0" || v == "f" || v == "F" || v == "false" || v == "False" || v == "FALSE");
}

std::string hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

RE2::Options quietOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}
}  // namespace

void ContentTypePattern::compile(std::string& pattern) {
  auto re = std::make_unique<RE2>(pattern, quietOptions());
  if (!re->ok()) {
    logger.Error("[Tarnwick] Content type regex {} is not valid ({}), using {}", pattern, re->error(),
                 defaultContentTypeRegex);
    pattern = defaultContentTypeRegex;
    compileLater(pattern);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  installLocked(std::move(re));
}

void ContentTypePattern::installLocked(std::unique_ptr<RE2> re) {
  pending_.clear();
  compiled_ = std::move(re);
  ready_.store(compiled_.get(), std::memory_order_release);
}

void ContentTypePattern::compileLater(std::string pattern) {
  std::lock_guard<std::mutex> lock(mu_);
  ready_.store(nullptr, std::memory_order_release);
  compiled_.reset();
  pending_ = std::move(pattern);
}

void ContentTypePattern::reset() {
  compileLater({});
}

const RE2* ContentTypePattern::get() {
  if (const RE2* re = ready_.load(std::memory_order_acquire)) return re;
  std::lock_guard<std::mutex> lock(mu_);
  if (!compiled_ && !pending_.empty()) installLocked(std::make_unique<RE2>(pending_, quietOptions()));
  return compiled_.get();
}

void initControllerconfig() {
  ControllerConfig& c = controllerConfig;
  c.ControllerUrl = getEnv("TW_CONTROLLER_ENDPOINT");
  if (c.ControllerUrl.empty()) {
    incrementStats(extensionStats.ControllerEndpointNotDefined);
    logger.Error("[TarnwickExtension] Controller URL not defined");
    return;
  }
  logger.Info("[Tarnwick] Controller URL: {}", c.ControllerUrl);

  c.ControllerPort = getEnv("TW_CONTROLLER_PORT");
  if (c.ControllerPort.empty()) c.ControllerPort = defaultControllerPort;
  logger.Info("[Tarnwick] Controller Port: {}", c.ControllerPort);

  c.MaxBatchSize = sizeSetting("TW_MAX_BATCH_SIZE", defaultMaxBatchSize);
  logger.Info("[Tarnwick] Min Batch Size: {}", c.MaxBatchSize);
  c.MaxBodySize = sizeSetting("TW_MAX_BODY_SIZE", defaultMaxBodySize);
  logger.Info("[Tarnwick] Max Body Size: {}", c.MaxBodySize);

  c.RelayProtocol = getEnv("TW_RELAY_PROTOCOL");
  if (c.RelayProtocol.empty()) c.RelayProtocol = defaultRelayProtocol;
  logger.Info("[Tarnwick] Relay Protocol: {}", c.RelayProtocol);

  c.SkipMethods = {"HEAD", "OPTIONS"};
  if (std::string v = getEnv("TW_SKIP_METHODS"); !v.empty()) c.SkipMethods = splitComma(v);
  logger.Info("[Tarnwick] Skip Methods: {}", goList(c.SkipMethods));

  c.SkipUris.clear();
  if (std::string v = getEnv("TW_SKIP_URIS"); !v.empty()) c.SkipUris = splitComma(v);
  logger.Info("[Tarnwick] Skip URIs: {}", goList(c.SkipUris));

  c.ContentTypeRegex = getEnv("TW_CONTENT_TYPE_REGEX");
  if (c.ContentTypeRegex.empty()) c.ContentTypeRegex = defaultContentTypeRegex;
  logger.Info("[Tarnwick] Content Type Regex: {}", c.ContentTypeRegex);
  if (c.ContentTypeRegex == defaultContentTypeRegex) {
    contentTypePattern.compileLater(c.ContentTypeRegex);
  } else {
    contentTypePattern.compile(c.ContentTypeRegex);
  }

  std::string mode = getEnv("TW_LOGGING_MODE");
  c.setLoggingMode(mode.empty() ? DefaultMode : loggingModeStrToInt(mode));
  logger.Info("[Tarnwick] Logging Mode: {}", static_cast<int>(c.loggingMode()));

  c.VerifyServerCert = certVerifySetting(getEnv("TW_SERVER_CERT_VERIFY"));

  c.SensorHostname = getEnv("TW_SENSOR_HOST_NAME");
  if (c.SensorHostname.empty()) c.SensorHostname = hostName();
  logger.Info("[TarnwickExtension] Sensor hostname: {}", c.SensorHostname);

  c.SensorInstanceName = getEnv("TW_SENSOR_INSTANCE_NAME");
  if (c.SensorInstanceName.empty()) c.SensorInstanceName = LambdaFunctionName;
  logger.Info("[TarnwickExtension] Sensor instance name: {}", c.SensorInstanceName);
}

void resetControllerConfigForTest() {
  ControllerConfig& c = controllerConfig;
  c.ControllerUrl.clear();
  c.ControllerPort.clear();
  c.RelayProtocol.clear();
  c.SkipMethods.clear();
  c.SkipUris.clear();
  c.ContentTypeRegex.clear();
  c.SensorHostname.clear();
  c.SensorInstanceName.clear();
  resetSensorVersionForTest();
  c.MaxBatchSize = 0;
  c.MaxBodySize = 0;
  c.setLoggingMode(DefaultMode);
  c.VerifyServerCert = true;
  contentTypePattern.reset();
}
