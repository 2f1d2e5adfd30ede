#include "log_server/lambda_config_update.h"

Result<std::string> getLambdaLayerVersion(const std::string&) {
  // The control-plane lookup is not wired yet; the caller falls back to "1.0.0".
  return Error("layer lookup not available");
}
