#pragma once
// The Telemetry API subscription: a receiver for the platform's event batches on an address
// of the sandbox's own, and the subscription (platform events, 25 ms buffering) that points
// the platform at it. platform.start and platform.runtimeDone go to the invocation tracker.
// start() from main's thread; the receiver runs on a thread of its own.

#include <string>
#include <string_view>

#include "log_server/lifecycle/invocation_tracker.h"
#include "platform/error.h"
#include "platform/http_receiver.h"

inline constexpr const char* kTelemetryPath = "/2022-07-01/telemetry";
inline constexpr const char* kTelemetrySchema = "2022-12-13";

// Passes the events of one pushed batch (a JSON array) to `tracker`. Errors: not a JSON array.
Status readTelemetryBatch(std::string_view body, InvocationTracker& tracker);

// The subscription request's body for a receiver at `uri`.
std::string telemetrySubscription(std::string_view uri);

class TelemetryListener {
 public:
  explicit TelemetryListener(InvocationTracker& tracker) : tracker_(tracker) {}
  // Binds the receiver (sandbox.localdomain's address where that name resolves, else
  // 127.0.0.1, on a free port) and subscribes. Errors: the bind's, or "telemetry subscription:
  // ..." with the transport error or the platform's status and answer.
  Status start(const std::string& runtimeAPIEndpoint, const std::string& extensionID);

 private:
  InvocationTracker& tracker_;
  HttpReceiver receiver_;
};
