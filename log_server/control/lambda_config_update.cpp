#include "log_server/control/lambda_config_update.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/lambda_api.h"

namespace {

// Count of update threads still running. Never destroyed: a detached update may outlive main.
struct PendingUpdates {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void add() {
    std::lock_guard<std::mutex> lock(mu);
    ++running;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mu);
    --running;
    cv.notify_all();
  }
};

PendingUpdates& pendingUpdates() {
  static PendingUpdates* p = new PendingUpdates;
  return *p;
}

void logUpdateFailure(const Error& err) {
  logger.Error("[Tarnwick] Failed to update function configuration: {}", err.message);
  if (isLambdaServiceError(err))
    logger.Error("[Tarnwick] AWS Error Code: {}, Message: {}", err.code, lambdaServiceErrorMessage(err));
}

// The background update: one call, no retry. Everything it uses is owned by its arguments.
void runUpdate(std::shared_ptr<LambdaClient> client, std::string functionName, std::string name,
               std::map<std::string, std::string> variables, std::string revisionId) {
  Status st = client->UpdateFunctionConfiguration(functionName, variables, revisionId);
  if (!st.ok()) {
    incrementStats(extensionStats.UpdateFunctionConfigurationFailed);
    logUpdateFailure(st.error());
  }
  logger.Info("[Tarnwick] Set environment variable '{}' for function '{}'\n", name, functionName);
}

}  // namespace

Status SetEnvironmentVariable(const std::string& functionName, const std::string& name,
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

  std::map<std::string, std::string> variables =
      cfg.value().Variables.value_or(std::map<std::string, std::string>{});
  variables[name] = value;

  // The revision read above goes with the update, so that a deploy in between is not overwritten.
  pendingUpdates().add();
  try {
    std::thread([client = std::move(client).value(), functionName, name, variables = std::move(variables),
                 revisionId = cfg.value().RevisionId]() mutable {
      runUpdate(std::move(client), std::move(functionName), std::move(name), std::move(variables),
                std::move(revisionId));
      pendingUpdates().done();
    }).detach();
  } catch (const std::exception& e) {
    pendingUpdates().done();
    Error err(std::string("could not start the update thread: ") + e.what());
    incrementStats(extensionStats.UpdateFunctionConfigurationFailed);
    logUpdateFailure(err);
    return Error("failed to start function configuration update: " + err.message, err);
  }
  return Status::Ok();
}

bool waitForEnvironmentUpdates(std::chrono::milliseconds timeout) {
  PendingUpdates& p = pendingUpdates();
  std::unique_lock<std::mutex> lock(p.mu);
  return p.cv.wait_for(lock, timeout, [&p] { return p.running == 0; });
}
