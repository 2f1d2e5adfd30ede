#pragma once
// The extension's own release: found among the function's layers through the Lambda control
// plane, and reported to the controller as the sensor version. One network call, which start-up
// makes on a thread of its own.

#include <string>

#include "platform/error.h"

// The extension layer's "name:version", "" when no layer matches, or an error.
Result<std::string> getLambdaLayerVersion(const std::string& functionName);

// Sets the sensor version (sensor_version.h) from the layer lookup, defaultSensorVersion when
// it finds nothing or fails, and logs the value; returns once it is set.
void resolveSensorVersion();

// The same on a thread of its own: returns at once, and readers of sensorVersion() wait for
// the lookup (at most kSensorVersionWait). What start-up calls, so that the first next-event
// request does not wait for a call to the control plane.
void startSensorVersionLookup();
