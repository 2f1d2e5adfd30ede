#pragma once
// Persisting the controller's logging mode on the function, and finding this extension's
// layer release among the function's layers, through the Lambda control plane.

#include <string>

#include "platform/error.h"

// The extension layer's "name:version", "" when no layer matches, or an error.
Result<std::string> getLambdaLayerVersion(const std::string& functionName);
