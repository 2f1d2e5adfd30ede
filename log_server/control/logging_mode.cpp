#include "log_server/control/logging_mode.h"

#include <string>

#include "log_server/control/controller_config.h"
#include "log_server/control/lambda_config_update.h"
#include "log_server/control/mode_persister.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"

namespace {

// Runs on the persister's worker: the read and the update of the function's configuration.
// The lines and counters are those of a mode change, only no sender waits for them.
void persistMode(const std::string& value) {
  auto update = prepareEnvironmentUpdate(LambdaFunctionName, kLoggingModeVariable, value);
  if (!update.ok()) {
    logger.Error("[Tarnwick] Could not set environment variable {} with value {}", kLoggingModeVariable,
                 value);
    incrementStats(extensionStats.SetEnvironmentVariableFailures);
    return;
  }
  logger.Info("[Tarnwick] Lambda {} config updated with environment variable {} with value {}",
              LambdaFunctionName, kLoggingModeVariable, value);
  runEnvironmentUpdate(update.value());
}

// Never destroyed: the process ends with _Exit, whatever its worker is doing.
ModePersister& modePersister() {
  static ModePersister* persister = new ModePersister(persistMode);
  return *persister;
}

}  // namespace

void processControllerResponse(const HttpHeaders& headers) {
  std::string value = headers.get(kLoggingLevelHeader);
  if (value.empty()) return;
  LoggingModeType mode = loggingModeStrToInt(value);
  if (mode == controllerConfig.loggingMode()) return;

  logger.Info("[Tarnwick] New logging mode received: {}", value);
  // In force from here on, whatever becomes of persisting it.
  controllerConfig.setLoggingMode(mode);
  // The value goes out as received: a name that is no mode is persisted as it came. The
  // control plane can take seconds; the sender goes on at once.
  modePersister().request(std::move(value));
}

bool waitForEnvironmentUpdates(std::chrono::milliseconds timeout) {
  return modePersister().waitIdle(timeout);
}
