#include "log_server/normalise/capture_settings.h"

#include <chrono>

#include "log_server/control/sensor_version.h"

int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

CaptureSettings currentCaptureSettings(int64_t nowMs) {
  const ControllerConfig& c = controllerConfig;
  CaptureSettings s;
  s.mode = c.loggingMode();
  // Without a configured controller the settings stay unset; 0 means the default.
  s.maxBodySize = c.MaxBodySize != 0 ? c.MaxBodySize : defaultMaxBodySize;
  s.skipMethods = c.SkipMethods;
  s.skipUris = c.SkipUris;
  s.contentType = &contentTypePattern;
  s.functionName = LambdaFunctionName;
  s.sensorVersion = sensorVersion();  // waits while the layer lookup runs
  s.sensorHostname = c.SensorHostname;
  s.sensorInstanceName = c.SensorInstanceName;
  s.nowMs = nowMs;
  return s;
}
