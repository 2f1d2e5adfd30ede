#pragma once
// Persisting the controller's logging mode on the function through the Lambda control plane.
// Thread-safe.

#include <map>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/lambda_api.h"

// The update that sets one variable among those read from the function's configuration.
struct EnvironmentUpdate {
  std::shared_ptr<LambdaClient> client;
  std::string functionName;
  std::string name;
  std::map<std::string, std::string> variables;  // all of them, ours set
  std::string revisionId;                        // of the read: a deploy in between is not overwritten
};

// Reads the function's configuration in the calling thread and returns the update that sets
// `name` to `value` among its variables. A failed read is logged, counted and returned; so is a
// read that gives no variables (an environment error): nothing may be written then.
Result<EnvironmentUpdate> prepareEnvironmentUpdate(const std::string& functionName, const std::string& name,
                                                   const std::string& value);

// Sends the update in the calling thread: one call, no retry; its outcome is logged and counted.
void runEnvironmentUpdate(const EnvironmentUpdate& update);

// Both of the above in the calling thread; the error is that of the read.
Status SetEnvironmentVariable(const std::string& functionName, const std::string& name,
                              const std::string& value);
