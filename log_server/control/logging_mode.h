#pragma once
// The controller-directed logging mode: a mode named in a controller answer takes effect at
// once and is persisted on the function. Safe to call from several sending threads at once.

#include <chrono>

#include "platform/http_client.h"

// The answer header naming the mode, and the function variable that persists it.
inline constexpr const char* kLoggingLevelHeader = "X-Tw-Logging-Level";
inline constexpr const char* kLoggingModeVariable = "TW_LOGGING_MODE";

// Looks at the headers of a controller answer with status 200. When they name a mode other
// than the current one, stores it and hands the header's value to the mode persister, whose one
// worker reads and updates the function's configuration; the latest value asked for wins.
void processControllerResponse(const HttpHeaders& headers);

// Waits until the persister has nothing left to do (tests); false after `timeout`.
bool waitForEnvironmentUpdates(std::chrono::milliseconds timeout);
