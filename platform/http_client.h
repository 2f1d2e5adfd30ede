#pragma once
// HTTP client on libcurl: a mutex-guarded pool of handles, each keeping its own kept-alive
// connection. A request borrows a handle and gives it back. Safe to call from any thread.
// curl_global_init must have run (main does it before any thread).
//
// Time limits count only time the process was awake: Lambda freezes the whole process between
// invocations (clocks run on), and a reply that arrived during a freeze must be read at the
// thaw, not dropped by a timeout that passed while nothing could run. The transfer is driven
// in short polls; a gap between two polls far longer than asked for is frozen time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/proxy_env.h"

// A request's deadline. Nothing is sent once it has passed, and no transfer outlives it.
using Deadline = std::chrono::steady_clock::time_point;

// Response headers in arrival order; lookups ignore letter case. Kept in one text buffer, so
// the headers of a usual response cost two allocations rather than two per header.
class HttpHeaders {
 public:
  void add(std::string_view name, std::string_view value);
  // First value of the header, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  size_t size() const { return entries_.size(); }
  std::string_view name(size_t i) const { return {text_.data() + entries_[i].at, entries_[i].nameSize}; }
  std::string_view value(size_t i) const {
    return {text_.data() + entries_[i].at + entries_[i].nameSize, entries_[i].valueSize};
  }
  void clear() {
    text_.clear();
    entries_.clear();
  }

 private:
  struct Entry {
    size_t at;  // the name, then the value right after it
    size_t nameSize;
    size_t valueSize;
  };
  const Entry* find(std::string_view name) const;

  std::string text_;
  std::vector<Entry> entries_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order. A header with an empty value is sent empty.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent whole with every attempt; ignored for GET when empty.
  std::string_view body;
  // Whole-request limit (connect to last body byte) in awake time; 0 means no limit.
  long timeoutMs = 0;
  // AWS Signature V4 provider string ("aws:amz:REGION:SERVICE") and "key:secret"; empty: unsigned.
  std::string awsSigV4;
  std::string awsCredentials;
  // Keep the body (false: read to its end and drop it).
  bool keepBody = true;
  // When the status line and headers arrived but reading the body failed: true returns
  // the response with bodyError set; false (the default) returns an error coded
  // kHttpBodyReadFailed.
  bool responseOnBodyError = false;
  // Bounds on reading the body once the headers are in: at most this many bytes, and no
  // longer than this after the headers. Past either, the connection is closed and the
  // response comes back as a body that broke off (above). 0: no bound.
  size_t maxBodyBytes = 0;
  long bodyTimeoutMs = 0;
};

struct HttpResponse {
  long status = 0;
  // Status code and reason phrase, for example "202 Accepted".
  std::string statusText;
  HttpHeaders headers;
  std::string body;
  // The protocol the answer came over: 10, 11, 20 (HTTP/1.0, 1.1, 2).
  int httpVersion = 0;
  // Set only with HttpRequest::responseOnBodyError, when the body broke off.
  std::optional<Error> bodyError;
};

// Error codes an HttpClient error carries in Error::code.
inline constexpr const char* kHttpSendFailed = "send";
// The response headers arrived, then reading the body failed.
inline constexpr const char* kHttpBodyReadFailed = "body";

struct HttpClientOptions {
  long connectTimeoutMs = 0;  // 0: curl's default
  long tcpKeepAliveSec = 0;   // 0: no keep-alive probes
  // A kept connection idle this long or longer is not reused (curl's CURLOPT_MAXAGE_CONN,
  // whole seconds: idle N+1 s or more with N); 0: curl's default.
  long maxIdleSec = 0;
  // A kept connection idle this long (clock time, frozen time included), or whose last transfer
  // sat frozen this long, is not trusted blindly: a NAT or the peer may have dropped it without
  // a word meanwhile. A request on it that gets no byte of a reply within a short bound after
  // it was sent is started over at once on a fresh connection. The bound is
  // firstByteFloorMs, or three times the connection's round trip as the kernel measures it when
  // that is longer (a reply time would be stretched by freezes). 0: no such bound.
  long suspectAfterMs = 0;
  long firstByteFloorMs = 250;
  bool verifyPeer = true;
  bool http2OverTls = false;          // offer h2 through ALPN; plain HTTP stays 1.1
  bool proxyFromEnvironment = false;  // Go-style HTTP(S)_PROXY / NO_PROXY selection
  size_t maxPooledHandles = 100;      // idle handles (each with its connection) kept
  // With no idle handle, but a request out on another handle whose reply is already in its
  // socket: wait this long for that handle (and its connection) rather than set up a new
  // connection. 0: never wait.
  long reuseWaitMs = 0;
  std::string caInfo{};  // CA bundle; empty: the first that exists of the known paths
  // Requests in flight at once (each holds one connection); a further request waits for
  // one to finish. 0: no limit.
  size_t maxConnections = 0;
  // From TCP connected to ready to send (TLS handshake, proxy tunnel); 0: only the connect
  // timeout bounds it. Checked from curl's progress callback, so it ends about a second late.
  long handshakeTimeoutMs = 0;
  // Wait for "100 Continue" where curl asks for one; 0: curl's default.
  long expect100TimeoutMs = 0;
  // curl's CURLOPT_RESOLVE entries ("host:port:address"), for tests that need a name.
  std::vector<std::string> resolve{};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one request. Any status is a response; an error means no complete response
  // (Error::code tells whether the headers had arrived). The error text is curl's own.
  Result<HttpResponse> perform(const HttpRequest& request);

  // Closes the idle connections of handles not lent out; requests in flight go on.
  void closeIdle();

  // A request is out whose reply has come in or is coming in: it ends within moments, and its
  // connection is free again then.
  bool replyComingIn();

 private:
  // What a handle keeps from request to request (http_client.cpp).
  struct State;
  // An easy handle and the multi handle that drives it and keeps its connections. The options
  // that are the same for every request are set once, when the handle is made.
  struct Handle {
    void* multi = nullptr;
    void* easy = nullptr;
    State* state = nullptr;
  };
  void configure(Handle& handle) const;
  Handle borrow();
  void giveBack(Handle handle);
  bool replyWaitingLocked() const;  // a lent handle's reply is in its socket (mu_ held)
  static void cleanup(Handle handle);

  HttpClientOptions options_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Handle> idle_;
  std::vector<const State*> lentStates_;
  size_t lent_ = 0;
};

// Standard reason phrase for a status code ("" when unknown).
const char* httpStatusText(long status);

// The CA bundle to trust: the first existing of the Debian and Amazon Linux locations.
const std::string& defaultCaBundle();
