#pragma once
// Sending to the controller: sendToController frames every request (gzip, sensor headers,
// deadline) and returns the reply; ControllerSender hands a 200 reply's headers on to whoever
// start-up named (the logging mode). Both are safe from any thread; the buffers and headers
// they reuse are per thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "log_server/deliver/controller_client.h"
#include "platform/error.h"

inline constexpr const char* kEventsPath = "/mergedlog?sensor=lambda_wrapper";
// Bounds one framed request with all its attempts.
inline constexpr std::chrono::seconds kControllerSendTimeout{120};

// Compresses `payload`, adds the content and sensor headers (read now), and sends it through
// `client` with retries, bounded by kControllerSendTimeout and by `parent` when given. Any
// reply, whatever its status, is returned; a body that broke off is in its bodyError.
// Errors: "gzip write failed: ..." or the retry routine's error (counted and logged here).
Result<HttpResponse> sendToController(ControllerClient& client, std::string_view payload,
                                      std::string_view method, std::string_view path,
                                      std::optional<Deadline> parent = std::nullopt,
                                      const RetryPolicy& retry = {});

// Frees the buffer the calling thread keeps for compressed bodies (the next send allocates it
// again). For a thread that has gone quiet after a load.
void releaseSendBuffer();

// What a controller reply's headers are handed to (status 200 only).
using ReplyHeadersHandler = std::function<void(const HttpHeaders&)>;

// The one way the drain and the periodic reports send: POSTs through sendToController and hands
// a 200 reply's headers to the handler. Any reply status is success; a reply whose body broke
// off, ran long or never ended is a delivery too (logged at Warn).
class ControllerSender {
 public:
  ControllerSender(ControllerClient& client, ReplyHeadersHandler onReply)
      : client_(client), onReply_(std::move(onReply)) {}

  Status send(std::string_view payload, std::string_view path, std::optional<Deadline> parent = std::nullopt,
              const RetryPolicy& retry = {});

  ControllerClient& client() { return client_; }

 private:
  ControllerClient& client_;
  ReplyHeadersHandler onReply_;
};
