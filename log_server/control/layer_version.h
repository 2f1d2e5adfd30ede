#pragma once
// The extension's own release: found among the function's layers through the Lambda control
// plane, and reported to the controller as the sensor version. One network call; start-up
// makes it as a step of its own.

#include <string>

#include "platform/error.h"

// The extension layer's "name:version", "" when no layer matches, or an error.
Result<std::string> getLambdaLayerVersion(const std::string& functionName);

// Sets controllerConfig.SensorVersion from the layer lookup, defaultSensorVersion when it
// finds nothing or fails, and logs the value. Called by start-up, before any thread reads it.
void resolveSensorVersion();
