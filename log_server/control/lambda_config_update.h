#pragma once
// Persisting the controller's logging mode on the function through the Lambda control plane.
// Thread-safe.

#include <chrono>
#include <string>

#include "platform/error.h"

// Reads the function's configuration in the calling thread, sets `name` to `value` among its
// environment variables and starts the update in a detached thread of its own. No error means
// the read succeeded and the update was started; the update's outcome is only logged and counted.
// A read that gives no variables (an environment error) is a failed read: nothing is written.
Status SetEnvironmentVariable(const std::string& functionName, const std::string& name,
                              const std::string& value);

// Waits until no update started by SetEnvironmentVariable is still running (tests); false on timeout.
bool waitForEnvironmentUpdates(std::chrono::milliseconds timeout);
