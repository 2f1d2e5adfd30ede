#pragma once
// ControllerClient: the one pooled HTTP client for every request to the controller, with
// deadlines and retries. Safe for concurrent use; every request's state is its own.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_client.h"

// Request headers by name; names are sent in their canonical form. Looked up by any text.
using RequestHeaders = std::map<std::string, std::string, std::less<>>;

// The transport settings of the controller connection.
struct ControllerTransport {
  std::chrono::milliseconds connectTimeout{30000};  // name resolution and TCP connect
  std::chrono::seconds tcpKeepAlive{30};
  size_t maxConnections = 100;  // busy and idle together; a further request waits
  // A connection idle longer is not reused: a load balancer in front of the controller
  // usually closes one idle for 60 s.
  std::chrono::seconds idleLifetime{50};
  // In Lambda an idle connection has usually sat frozen, and the controller or a NAT may have
  // dropped it silently meanwhile: a request on one idle (or frozen) this long that gets no
  // reply within a short bound starts over at once on a fresh connection.
  std::chrono::milliseconds suspectAfter{3000};
  // With every connection busy, but one whose reply is already in (a thaw: it came during the
  // freeze): a request waits this long for that connection rather than set up a new one,
  // which takes round trips a function's last milliseconds do not have.
  std::chrono::milliseconds reuseWait{5};
  // curl bounds TLS only through the connect timeout; this bounds TCP-connected to
  // ready-to-send separately (see HttpClientOptions::handshakeTimeoutMs).
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  std::chrono::milliseconds expectContinueTimeout{1000};
  std::chrono::milliseconds requestTimeout{60000};  // connect to the last byte of the reply
  // The reply body is never used, and one that never ends must not hold the sender: it is
  // read up to this size, for this long after the headers, then the connection is closed.
  size_t replyBodyLimit = 64 * 1024;
  std::chrono::milliseconds replyBodyTimeout{2000};
};

struct RetryPolicy {
  int attempts = 3;
  std::chrono::milliseconds attemptTimeout{30000};
  std::chrono::milliseconds firstBackoff{10};  // doubled after every failed attempt
};

class ControllerClient {
 public:
  // baseURL is scheme://host:port with no path. TLS applies when the scheme is https; its
  // certificate check is skipped only with ignoreCertVerify.
  ControllerClient(std::string baseURL, bool useHttps, bool ignoreCertVerify,
                   const ControllerTransport& transport = {});
  ControllerClient(const ControllerClient&) = delete;
  ControllerClient& operator=(const ControllerClient&) = delete;

  // One request to baseURL + path. Any status is a response (its body already read, or
  // bodyError set when the body broke off); an error means no response came back, and is
  // counted and logged here.
  Result<HttpResponse> SendRequest(Deadline ctx, std::string_view method, std::string_view path,
                                   std::string_view body, const RequestHeaders& headers);

  // SendRequest up to policy.attempts times, each bounded by policy.attemptTimeout and by
  // parentCtx, with doubling waits between them. The first response wins, whatever its status.
  Result<HttpResponse> SendRequestWithRetry(Deadline parentCtx, std::string_view method,
                                            std::string_view path, std::string_view body,
                                            const RequestHeaders& headers, const RetryPolicy& policy = {});

  // Closes every idle kept-alive connection; requests in flight go on.
  void Shutdown();

  // A request is out whose reply has come in or is coming in (HttpClient::replyComingIn).
  bool replyComingIn() { return client_.replyComingIn(); }

  const std::string& baseURL() const { return baseURL_; }

 private:
  HttpClient client_;
  std::string baseURL_;
  long requestTimeoutMs_;
  size_t replyBodyLimit_;
  long replyBodyTimeoutMs_;
};

// Go's canonical header key: first letter and letters after '-' upper case, the rest
// lower case; a name holding a byte that is not an HTTP token character stays as it is.
std::string canonicalHeaderKey(std::string_view name);
// The same, into `out` (whose memory is reused).
void canonicalHeaderKey(std::string_view name, std::string& out);
