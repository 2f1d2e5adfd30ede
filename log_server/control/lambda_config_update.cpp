#include "log_server/control/lambda_config_update.h"

#include <map>
#include <memory>
#include <utility>

#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/lambda_api.h"

namespace {

void logUpdateFailure(const Error& err) {
  logger.Error("[Tarnwick] Failed to update function configuration: {}", err.message);
  if (isLambdaServiceError(err))
    logger.Error("[Tarnwick] AWS Error Code: {}, Message: {}", err.code, lambdaServiceErrorMessage(err));
}

}  // namespace

Result<EnvironmentUpdate> prepareEnvironmentUpdate(const std::string& functionName, const std::string& name,
                                                   const std::string& value) {
  logger.Info("[Tarnwick] Setting environment variable {} with value {} (function {})", name, value,
              functionName);

  auto client = LambdaClient::fromEnvironment();
  Result<FunctionConfiguration> cfg = client.ok() ? client.value()->GetFunctionConfiguration(functionName)
                                                  : Result<FunctionConfiguration>(client.error());
  // Variables that could not be read must never be written back: the update replaces the whole
  // set, so it would wipe every variable of the function but ours.
  if (cfg.ok() && cfg.value().VariablesError) {
    cfg = Error("the function's environment variables could not be read: " + *cfg.value().VariablesError);
  }
  if (!cfg.ok()) {
    incrementStats(extensionStats.GetFunctionConfigurationFailed);
    logger.Error("[Tarnwick] Failed to get function configuration: {}", cfg.error().message);
    return Error("failed to get function configuration: " + cfg.error().message, cfg.error());
  }

  EnvironmentUpdate update;
  update.client = std::move(client).value();
  update.functionName = functionName;
  update.name = name;
  update.variables = cfg.value().Variables.value_or(std::map<std::string, std::string>{});
  update.variables[name] = value;
  update.revisionId = cfg.value().RevisionId;
  return update;
}

void runEnvironmentUpdate(const EnvironmentUpdate& update) {
  Status st =
      update.client->UpdateFunctionConfiguration(update.functionName, update.variables, update.revisionId);
  if (!st.ok()) {
    incrementStats(extensionStats.UpdateFunctionConfigurationFailed);
    logUpdateFailure(st.error());
  }
  logger.Info("[Tarnwick] Set environment variable '{}' for function '{}'\n", update.name,
              update.functionName);
}

Status SetEnvironmentVariable(const std::string& functionName, const std::string& name,
                              const std::string& value) {
  auto update = prepareEnvironmentUpdate(functionName, name, value);
  if (!update.ok()) return update.error();
  runEnvironmentUpdate(update.value());
  return Status::Ok();
}
