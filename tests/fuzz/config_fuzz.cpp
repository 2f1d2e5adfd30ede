// Configuration from arbitrary environment values: the input is split at NUL bytes into
// the values of the TW_ variables, then the configuration and listener settings are read.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log_server/control/controller_config.h"
#include "log_server/control/startup_settings.h"
#include "log_server/support/logger.h"

namespace {
const char* kVars[] = {"TW_CONTROLLER_ENDPOINT", "TW_CONTROLLER_PORT",    "TW_MAX_BATCH_SIZE",
                       "TW_MAX_BODY_SIZE",       "TW_RELAY_PROTOCOL",     "TW_SKIP_METHODS",
                       "TW_SKIP_URIS",           "TW_CONTENT_TYPE_REGEX", "TW_LOGGING_MODE",
                       "TW_SERVER_CERT_VERIFY",  "TW_SENSOR_HOST_NAME",   "TW_SENSOR_INSTANCE_NAME",
                       "TW_SERVER_ADDR",         "TW_SERVER_PORT",        "TW_SERVER_PROTOCOL"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger.Level = FatalLevel;      // keep the fuzzer's output readable
  unsetenv("AWS_ACCESS_KEY_ID");  // the layer lookup fails at once, with no request
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  for (const char* name : kVars) {
    size_t end = input.find('\0', pos);
    std::string value = input.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    setenv(name, value.c_str(), 1);
    pos = end == std::string::npos ? input.size() : end + 1;
  }
  resetControllerConfigForTest();
  initControllerconfig();
  if (controllerConfig.controllerDefined()) {
    if (controllerConfig.MaxBatchSize == 0 || controllerConfig.MaxBodySize == 0) __builtin_trap();
    const RE2* pattern = contentTypePattern.get();
    if (!pattern || !pattern->ok()) __builtin_trap();
  }
  ListenerSettings s = readListenerSettings();
  if (s.serverAddr.empty() || s.protocol.empty()) __builtin_trap();
  return 0;
}
