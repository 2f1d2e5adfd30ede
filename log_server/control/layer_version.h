#pragma once
// The extension's own release: found among the function's layers through the Lambda control
// plane, and reported to the controller as the sensor version. One network call, which start-up
// makes on a thread of its own.

#include <functional>
#include <string>

#include "platform/error.h"

// The extension layer's "name:version", "" when no layer matches, or an error.
Result<std::string> getLambdaLayerVersion(const std::string& functionName);

// Sets the sensor version (sensor_version.h) from the layer lookup, defaultSensorVersion when
// it finds nothing or fails, and logs the value; returns once it is set.
void resolveSensorVersion();

// The same on a thread of its own: returns at once, and readers of sensorVersion() wait for
// the lookup from now on (at most kSensorVersionWait). The call itself starts when the
// returned step runs: start-up runs it as it makes its first next-event request, so that the
// lookup's TLS set-up neither delays that request nor competes with it for the CPU.
std::function<void()> startSensorVersionLookup();
