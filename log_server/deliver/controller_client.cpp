#include "log_server/deliver/controller_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/small_sort.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The text Go gives a request whose context has ended.
constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// HTTP token characters (RFC 9110): digits, letters and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> makeTokenChars() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenChars = makeTokenChars();

bool isTokenChar(unsigned char c) {
  return kTokenChars[c];
}

// Go names a failed request by its method with only the first letter upper case.
std::string requestLabel(std::string_view method, const std::string& url) {
  std::string m(method);
  for (size_t i = 1; i < m.size(); ++i)
    m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m + " \"" + url + "\"";
}

// Why a request cannot be built from this method and URL, or "" when it can.
std::string requestBuildProblem(std::string_view method, const std::string& url) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(c); }))
    return "net/http: invalid method \"" + std::string(method) + "\"";
  // Requests go to a few URLs over and over: the last one found well formed is not parsed again.
  static thread_local std::string wellFormed;
  if (url == wellFormed) return {};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return "out of memory";
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return "parse \"" + url + "\": " + curl_url_strerror(rc);
  wellFormed = url;
  return {};
}

}  // namespace

void canonicalHeaderKey(std::string_view name, std::string& out) {
  out.assign(name);
  for (unsigned char c : out)
    if (!isTokenChar(c)) return;
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperAscii(c) : lowerAscii(c);
    upper = c == '-';
  }
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out;
  canonicalHeaderKey(name, out);
  return out;
}

ControllerClient::ControllerClient(std::string baseURL, bool useHttps, bool ignoreCertVerify,
                                   const ControllerTransport& t)
    : client_(HttpClientOptions{
          .connectTimeoutMs = static_cast<long>(t.connectTimeout.count()),
          .tcpKeepAliveSec = static_cast<long>(t.tcpKeepAlive.count()),
          .maxIdleSec = static_cast<long>(t.idleLifetime.count()),
          .suspectAfterMs = static_cast<long>(t.suspectAfter.count()),
          .verifyPeer = !ignoreCertVerify,
          .http2OverTls = useHttps,
          .proxyFromEnvironment = true,
          .maxPooledHandles = t.maxConnections,
          .reuseWaitMs = static_cast<long>(t.reuseWait.count()),
          .caInfo = {},
          .maxConnections = t.maxConnections,
          .handshakeTimeoutMs = static_cast<long>(t.tlsHandshakeTimeout.count()),
          .expect100TimeoutMs = static_cast<long>(t.expectContinueTimeout.count()),
          .resolve = {},
      }),
      baseURL_(std::move(baseURL)),
      requestTimeoutMs_(static_cast<long>(t.requestTimeout.count())),
      replyBodyLimit_(t.replyBodyLimit),
      replyBodyTimeoutMs_(static_cast<long>(t.replyBodyTimeout.count())) {}

Result<HttpResponse> ControllerClient::SendRequest(Deadline ctx, std::string_view method,
                                                   std::string_view path, std::string_view body,
                                                   const RequestHeaders& headers) {
  // Built over the last request this thread sent: its strings keep their memory.
  static thread_local HttpRequest request;
  request.url.assign(baseURL_).append(path);
  const std::string& url = request.url;
  logger.Debug("[Tarnwick] Creating request for URL: {}", url);
  if (std::string problem = requestBuildProblem(method, url); !problem.empty()) {
    incrementStats(extensionStats.NewHttpRequestCreationFailed);
    logger.Error("[Tarnwick] Error creating request: {}", problem);
    return Error("error creating request: " + problem);
  }
  logger.Debug("[Tarnwick] Request created successfully");

  request.method.assign(method);
  request.body = body;
  request.keepBody = false;  // the reply body is read to its end and dropped
  request.responseOnBodyError = true;
  request.maxBodyBytes = replyBodyLimit_;
  request.bodyTimeoutMs = replyBodyTimeoutMs_;
  // A thread sends the same headers over and over: their canonical form is built again only
  // when they differ from those of the last request it sent.
  static thread_local RequestHeaders lastHeaders;
  static thread_local bool built = false;  // false while a build is under way or after one broke off
  if (!built || headers != lastHeaders) {
    built = false;
    // Sent in the order of their canonical names; later entries win when two names share a
    // canonical form, as with Go's Header.Set.
    auto& canonical = request.headers;
    canonical.resize(headers.size());
    size_t i = 0;
    for (const auto& [name, value] : headers) {
      canonicalHeaderKey(name, canonical[i].first);
      canonical[i++].second.assign(value);
    }
    stableSortSmall(canonical.begin(), canonical.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t kept = 0;
    for (size_t j = 0; j < canonical.size(); ++j) {
      if (j + 1 < canonical.size() && canonical[j].first == canonical[j + 1].first) continue;
      if (kept != j) std::swap(canonical[kept], canonical[j]);
      ++kept;
    }
    canonical.resize(kept);
    lastHeaders = headers;
    built = true;
  }
  logger.Debug("[Tarnwick] Sending request");

  auto left = std::chrono::ceil<milliseconds>(ctx - Clock::now());
  Result<HttpResponse> sent = [&]() -> Result<HttpResponse> {
    if (left.count() <= 0) return Error(kDeadlineExceeded);
    request.timeoutMs = static_cast<long>(std::min<int64_t>(left.count(), requestTimeoutMs_));
    return client_.perform(request);
  }();
  if (!sent.ok()) {
    std::string reason = requestLabel(method, request.url) + ": " + sent.error().message;
    incrementStats(extensionStats.HttpRequestSendFailures);
    logger.Error("[Tarnwick] Error sending request: {}", reason);
    return Error("error sending request: " + reason);
  }
  logger.Debug("[Tarnwick] Request sent successfully, status code: {}", sent.value().status);
  return sent;
}

Result<HttpResponse> ControllerClient::SendRequestWithRetry(Deadline parentCtx, std::string_view method,
                                                            std::string_view path, std::string_view body,
                                                            const RequestHeaders& headers,
                                                            const RetryPolicy& policy) {
  milliseconds backoff = policy.firstBackoff;
  Error last("no attempt made");
  for (int attempt = 1; attempt <= policy.attempts; ++attempt) {
    Deadline attemptCtx = std::min(parentCtx, Clock::now() + policy.attemptTimeout);
    logger.Debug("[Tarnwick] Attempt {}: Starting request", attempt);
    auto response = SendRequest(attemptCtx, method, path, body, headers);
    if (response.ok()) return response;
    logger.Warn("[Tarnwick] Request failed (attempt {}): {}", attempt, response.error().message);
    if (Clock::now() >= parentCtx)
      return Error(std::string("parent context cancelled: ") + kDeadlineExceeded);
    // The wait never runs past the caller's deadline (the shutdown path has little time).
    std::this_thread::sleep_until(std::min(parentCtx, Clock::now() + backoff));
    backoff *= 2;
    last = response.error();
  }
  return Error("all attempts failed: " + last.message);
}

void ControllerClient::Shutdown() {
  client_.closeIdle();
}
