#pragma once
// The INVOKE event the Extensions API hands an extension registered for it:
// {"eventType":"INVOKE","deadlineMs":..,"requestId":..,"invokedFunctionArn":..,"tracing":{..}}.
// Pure.

#include <chrono>
#include <optional>
#include <string>

#include "log_server/lifecycle/extensions_api.h"

struct InvokeEvent {
  std::string requestId;
  // The invocation's deadline on the steady clock, when the event gave a usable one.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The INVOKE event's fields; nullopt for any other event type or when requestId is not a
// non-empty string. deadlineMs (epoch milliseconds) is read against the wall clock `now`.
std::optional<InvokeEvent> readInvokeEvent(const Event& event, std::chrono::system_clock::time_point now,
                                           std::chrono::steady_clock::time_point steadyNow);
