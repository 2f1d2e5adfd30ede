#pragma once
// Sample captures of a chosen size for load and delivery tests: an API Gateway HTTP API 2.0
// invocation with a JSON body, as the agent sends it. Safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace testkit {

// One compact wire line (no line feed) of about `targetBytes` (never less than the bare
// capture), whose "request_id" is `requestId`. The padding goes into the request body.
std::string sampleCapture(std::string_view requestId, size_t targetBytes = 2048);

}  // namespace testkit
