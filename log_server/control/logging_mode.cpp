#include "log_server/control/logging_mode.h"

#include <string>

#include "log_server/control/controller_config.h"
#include "log_server/control/lambda_config_update.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"

void processControllerResponse(const HttpHeaders& headers) {
  std::string value = headers.get(kLoggingLevelHeader);
  if (value.empty()) return;
  LoggingModeType mode = loggingModeStrToInt(value);
  if (mode == controllerConfig.loggingMode()) return;

  logger.Info("[Tarnwick] New logging mode received: {}", value);
  // In force from here on, whatever becomes of persisting it.
  controllerConfig.setLoggingMode(mode);

  // The value goes out as received: a name that is no mode is persisted as it came.
  Status st = SetEnvironmentVariable(LambdaFunctionName, kLoggingModeVariable, value);
  if (!st.ok()) {
    logger.Error("[Tarnwick] Could not set environment variable {} with value {}", kLoggingModeVariable,
                 value);
    incrementStats(extensionStats.SetEnvironmentVariableFailures);
    return;
  }
  logger.Info("[Tarnwick] Lambda {} config updated with environment variable {} with value {}",
              LambdaFunctionName, kLoggingModeVariable, value);
}
