#pragma once
// Delivery to the controller: sendToController frames every request (gzip, sensor headers,
// deadline, reply handling); the drain thread and its shutdown pass live in drain.h.
// sendToController is safe from any thread; the buffers and headers it reuses are per thread.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

#include "log_server/connection.h"
#include "platform/error.h"

inline constexpr const char* kEventsPath = "/mergedlog?sensor=lambda_wrapper";
// Bounds one framed request with all its attempts.
inline constexpr std::chrono::seconds kControllerSendTimeout{120};

// Compresses `payload`, adds the content and sensor headers (read now), and sends it through
// `client` with retries, bounded by kControllerSendTimeout and by `parent` when given. Any
// reply status is success; a 200 reply's headers go to processControllerResponse first.
// Errors: "gzip write failed: ...", the retry routine's error, or "error reading response
// body: ..." (cause kept).
Status sendToController(ControllerClient& client, std::string_view payload, std::string_view method,
                        std::string_view path, std::optional<Deadline> parent = std::nullopt,
                        const RetryPolicy& retry = {});

// The same through clientController.
Status sendToController(std::string_view payload, std::string_view method, std::string_view path,
                        std::optional<Deadline> parent = std::nullopt);

// Frees the buffer the calling thread keeps for compressed bodies (the next send allocates it
// again). For a thread that has gone quiet after a load.
void releaseSendBuffer();

// The drain thread's body: takes captures until the stop signal is seen.
void processQueue(std::stop_token ctx);

// On SHUTDOWN, on the main thread: no more captures are taken; what is queued or retained
// goes out, then one final statistics report, all before `deadline`.
void drainOnShutdown(Deadline deadline);
