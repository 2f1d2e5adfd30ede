#include "platform/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// curl asks for "100 Continue" before bodies above 1 MiB; we never want that wait.
constexpr size_t kExpectThreshold = 1024 * 1024;

// One certificate store per CA bundle for the whole process. curl parses the bundle into a
// store of its own for each multi handle, and each of our handles has one: ~20 ms of CPU for
// a system bundle, paid by every handle a client adds (at start, and whenever more requests
// are out at once than before), ~250 ms of wall time at a small function's CPU share. Null
// when the bundle holds no certificate OpenSSL can load.
X509_STORE* sharedCaStore(const std::string& bundle) {
  static std::mutex mu;
  static auto* stores = new std::map<std::string, X509_STORE*>();  // never freed: handles use them
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = stores->find(bundle); it != stores->end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (store && X509_STORE_load_locations(store, bundle.c_str(), nullptr) != 1) {
    X509_STORE_free(store);
    store = nullptr;
  }
  // As curl sets on the store it builds: an intermediate in the bundle is trusted as well.
  if (store) X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  (*stores)[bundle] = store;
  return store;
}

// Each TLS connection's context takes the shared store in place of the empty one curl made.
// The store is built here, at the first TLS connection, not with the handle: plain-HTTP
// handles (the Extensions API's, a controller without TLS) never pay for the bundle.
CURLcode useSharedCaStore(CURL*, void* sslCtx, void* bundle) {
  X509_STORE* store = sharedCaStore(*static_cast<const std::string*>(bundle));
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
  return CURLE_OK;
}

// Verification against `bundle` (which outlives the handle) through the shared store; false
// when curl is to load it: its TLS library is not OpenSSL, or the bundle cannot be read, for
// which curl's own error names the file.
bool verifyWithSharedStore(CURL* curl, const std::string& bundle) {
  static const bool openssl = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v && v->ssl_version && std::string_view(v->ssl_version).starts_with("OpenSSL/");
  }();
  if (!openssl || ::access(bundle.c_str(), R_OK) != 0) return false;
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, useSharedCaStore) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &bundle) != CURLE_OK) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    return false;
  }
  // No file for curl to parse. A directory is still named (the bundle's: lookups in it are
  // lazy and only on the store that is replaced), or a curl built without a default one
  // would load OpenSSL's default bundle instead.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  std::string dir = bundle.substr(0, bundle.find_last_of('/') + 1);
  curl_easy_setopt(curl, CURLOPT_CAPATH, dir.empty() ? "." : dir.c_str());
  return true;
}

// Per-transfer state filled by the callbacks.
struct Transfer {
  HttpResponse* response = nullptr;
  bool keepBody = true;
  bool headersDone = false;  // the final (non-1xx) header block has ended
  CURL* curl = nullptr;
  long handshakeTimeoutMs = 0;
  int socket = -1;  // the last socket this transfer opened
  // The socket of the handle's connection: the last one opened and not closed since. Kept from
  // transfer to transfer, as the connection is (curl tells no socket while a transfer runs).
  int connSocket = -1;
  std::optional<Clock::time_point> tcpConnected;
  bool handshakeTimedOut = false;
  size_t maxBodyBytes = 0;
  long bodyTimeoutMs = 0;
  size_t bodyBytes = 0;
  Clock::time_point headersAt{};
  std::string bodyCut;                  // why reading the body was given up, "" while it goes on
  std::chrono::milliseconds frozen{0};  // how long the process was stopped during the transfer
  // On a connection not trusted blindly: how long the reply's first byte may take at least (0:
  // no bound), counted on the clock from when the whole request was sent. Frozen time counts
  // here: the peer went on meanwhile, and what it sent is read at the thaw before this is
  // checked. A long round trip raises it (firstByteLeftMs).
  long firstByteBoundMs = 0;
  size_t requestBodySize = 0;
  std::optional<Clock::time_point> sentAt;
  bool replyStarted = false;
  bool silent = false;  // no reply within firstByteBoundMs: the connection is taken for dead
  // Where the transfer tells how far it is, for requests looking for a connection (null: not
  // told): kNotOut, then the socket its reply comes on once the whole request is out, then
  // kReplyIn once the reply has begun to come in.
  std::atomic<int>* replySocket = nullptr;
};

constexpr int kNotOut = -1;
constexpr int kReplyIn = -2;

// Tells the connection's socket once the whole request has gone out on it, so that a request
// looking for a connection can see whether this one's reply is already in (HttpClient::borrow).
void tellReplySocket(Transfer& t) {
  if (!t.replySocket || t.replySocket->load(std::memory_order_relaxed) != kNotOut) return;
  curl_off_t pretransferUs = 0, uploaded = 0;
  if (curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs) != CURLE_OK ||
      pretransferUs == 0 || curl_easy_getinfo(t.curl, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK ||
      static_cast<size_t>(uploaded) < t.requestBodySize || t.connSocket < 0)
    return;
  t.replySocket->store(t.connSocket, std::memory_order_relaxed);
}

// True (and the reason noted) once the body has run past its bounds.
bool bodyOverBounds(Transfer* t, size_t more) {
  if (!t->headersDone) return false;
  if (t->maxBodyBytes > 0 && t->bodyBytes + more > t->maxBodyBytes) {
    t->bodyCut = "reply body longer than " + std::to_string(t->maxBodyBytes) + " bytes";
  } else if (t->bodyTimeoutMs > 0 &&
             Clock::now() - t->headersAt > std::chrono::milliseconds(t->bodyTimeoutMs)) {
    t->bodyCut = "reply body not complete " + std::to_string(t->bodyTimeoutMs) + " ms after the headers";
  }
  return !t->bodyCut.empty();
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->replyStarted && t->replySocket) t->replySocket->store(kReplyIn, std::memory_order_relaxed);
  t->replyStarted = true;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: 1xx interim answers come before the final one.
    t->response->headers.clear();
    t->headersDone = false;
    std::string_view rest = trimAsciiSpace(line);
    size_t sp = rest.find(' ');
    std::string_view afterVersion = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
    size_t sp2 = afterVersion.find(' ');
    std::string_view code = afterVersion.substr(0, sp2);
    std::string_view reason =
        sp2 == std::string_view::npos ? "" : trimAsciiSpace(afterVersion.substr(sp2 + 1));
    long status = 0;
    for (char c : code) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : status;
    t->response->status = status;
    t->response->statusText = std::string(code);
    t->response->statusText += ' ';
    t->response->statusText += reason.empty() ? std::string_view(httpStatusText(status)) : reason;
    return len;
  }
  std::string_view trimmed = trimAsciiSpace(line);
  if (trimmed.empty()) {
    if (t->response->status >= 200) {
      t->headersDone = true;
      t->headersAt = Clock::now();
    }
    return len;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.add(trimmed.substr(0, colon), trimAsciiSpace(trimmed.substr(colon + 1)));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (bodyOverBounds(t, size * n)) return 0;  // curl ends the transfer and drops the connection
  t->bodyBytes += size * n;
  if (t->keepBody) t->response->body.append(data, size * n);
  return size * n;
}

// curl has no knob for the handshake alone, and in 7.88 reports the connect time only once
// TLS is done too. So the transfer opens its sockets itself, and the loop that drives it
// notes when the TCP connection stood and stops when the rest of the connection phase (TLS
// handshake, proxy tunnel) runs past its limit. The same loop ends a body that stalls. Done
// there rather than in curl's progress callback, which would run on every transfer.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    auto* t = static_cast<Transfer*>(user);
    t->socket = t->connSocket = fd;
  }
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(user);
  if (t->connSocket == fd) t->connSocket = -1;
  return ::close(fd);
}

// Milliseconds left until a reply's first byte is overdue; -1 when no such bound runs.
long firstByteLeftMs(Transfer* t) {
  if (t->firstByteBoundMs <= 0 || t->replyStarted) return -1;
  if (!t->sentAt) {
    curl_off_t pretransferUs = 0, uploaded = 0;
    if (curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs) != CURLE_OK ||
        pretransferUs == 0 || curl_easy_getinfo(t->curl, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK ||
        static_cast<size_t>(uploaded) < t->requestBodySize)
      return -1;
    t->sentAt = Clock::now();
    // Only the kept connection is in doubt: one curl opened afresh has its own limits.
    long connects = 0;
    if (curl_easy_getinfo(t->curl, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects > 0) {
      t->firstByteBoundMs = 0;
      return -1;
    }
    // Three of the connection's round trips as the kernel measures them, when that is longer:
    // the kernel's figure, unlike one taken from replies, is not stretched by our freezes.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (t->connSocket >= 0 && ::getsockopt(t->connSocket, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
      t->firstByteBoundMs = std::max<long>(t->firstByteBoundMs, 3 * static_cast<long>(info.tcpi_rtt / 1000));
  }
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *t->sentAt);
  return std::max<long>(0, t->firstByteBoundMs - static_cast<long>(spent.count()));
}

// True when the transfer must stop: its body ran past its bounds, its handshake past its limit,
// or a connection not trusted blindly gave no reply in time.
bool transferOverLimits(Transfer* t) {
  if (bodyOverBounds(t, 0)) return true;
  if (firstByteLeftMs(t) == 0) {
    t->silent = true;
    return true;
  }
  if (t->handshakeTimeoutMs <= 0 || t->socket < 0) return false;  // a kept-alive connection: no handshake
  curl_off_t pretransferUs = 0;
  if (curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs) != CURLE_OK ||
      pretransferUs > 0)
    return false;
  if (!t->tcpConnected) {
    sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    if (::getpeername(t->socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      t->tcpConnected = Clock::now();
    return false;
  }
  if (Clock::now() - *t->tcpConnected > std::chrono::milliseconds(t->handshakeTimeoutMs)) {
    t->handshakeTimedOut = true;
    return true;
  }
  return false;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& item) {
  list.reset(curl_slist_append(list.release(), item.c_str()));
}

// A request's header lines and curl's list over them, kept per thread from request to
// request. The list's nodes are ours (curl only reads a header list), so once the lines
// have grown to their size, building the list allocates nothing.
class HeaderLines {
 public:
  void clear() { used_ = 0; }
  std::string& add() {
    if (used_ == lines_.size()) lines_.emplace_back();
    std::string& line = lines_[used_++];
    line.clear();
    return line;
  }
  curl_slist* list() {
    if (used_ == 0) return nullptr;
    nodes_.resize(used_);
    for (size_t i = 0; i < used_; ++i) {
      nodes_[i].data = lines_[i].data();
      nodes_[i].next = i + 1 < used_ ? &nodes_[i + 1] : nullptr;
    }
    return nodes_.data();
  }

 private:
  std::vector<std::string> lines_;
  std::vector<curl_slist> nodes_;
  size_t used_ = 0;
};

// The connection was not set up yet when the transfer failed: nothing of the request went out.
bool connectionNotSetUp(CURL* curl) {
  curl_off_t pretransferUs = 0;
  return curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs) == CURLE_OK &&
         pretransferUs == 0;
}

// A connection opened for this transfer ended with not a byte of a reply. After a freeze that
// is most often a peer (or a proxy in between) that stopped waiting for us meanwhile: a TLS 1.3
// client completes its side of a handshake from the server's flight already in the socket, and
// only its first read finds the connection ended ("Empty reply from server").
bool freshConnectionLost(CURL* curl, CURLcode rc, const Transfer& transfer) {
  long connects = 0;
  return (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) &&
         !transfer.replyStarted && curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
         connects > 0;
}

// Runs one transfer on its multi handle until it ends or `limitMs` of awake time has passed
// (0: no limit). Polls in slices of at most kSliceMs while a limit runs; a gap between two
// polls longer than the slice plus kFrozenGap means the process was stopped, and only the slice
// counts. A reply that arrived while frozen is read at once at the thaw. Frozen time is noted in
// the transfer and moves its own marks (TCP connected, headers in) on, so their limits count
// awake time too.
constexpr long kSliceMs = 250;
constexpr long kFrozenGapMs = 1000;

// How long a transfer without a time limit waits at most between two looks. curl_multi_poll
// waits no longer than curl's own next timeout; only our handshake and body bounds need a look
// now and then. A next-event poll that waits for the next invocation so costs no wake-up a second.
long unlimitedWaitMs(const Transfer& transfer) {
  return transfer.handshakeTimeoutMs > 0 || transfer.bodyTimeoutMs > 0 ? 1000 : 60000;
}

CURLcode drive(CURLM* multi, CURL* curl, Transfer& transfer, long limitMs, long& awakeMs) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  using std::chrono::milliseconds;
  auto last = Clock::now();
  milliseconds awake{0};
  long asked = 0;
  CURLcode rc = CURLE_OK;
  bool timedOut = false;
  // Counts the time since the last call as awake, but for what exceeds `waitedMs` (the poll's
  // wait, or none) by more than kFrozenGapMs: that is frozen time.
  auto account = [&](long waitedMs) {
    auto now = Clock::now();
    auto gap = std::chrono::duration_cast<milliseconds>(now - last);
    if (gap.count() > waitedMs + kFrozenGapMs) {
      const milliseconds frozen = gap - milliseconds(waitedMs);
      transfer.frozen += frozen;
      if (transfer.tcpConnected) *transfer.tcpConnected += frozen;
      if (transfer.headersDone) transfer.headersAt += frozen;
      gap = milliseconds(waitedMs);
    }
    awake += gap;
    last = now;
  };
  while (true) {
    // Before curl reads what arrived meanwhile: the body's bound is checked as it comes in.
    account(asked);
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    // A freeze can also come while curl works (a TLS handshake's computing), and curl may
    // then fail the transfer on the frozen time at once.
    account(0);
    if (performed != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) break;
    tellReplySocket(transfer);
    if (transferOverLimits(&transfer)) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (limitMs > 0 && awake.count() >= limitMs) {
      timedOut = true;
      break;
    }
    asked = limitMs > 0 ? std::min<long>(kSliceMs, limitMs - static_cast<long>(awake.count()))
                        : unlimitedWaitMs(transfer);
    if (long left = firstByteLeftMs(&transfer); left >= 0) asked = std::min(asked, std::max(1L, left));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(asked), nullptr);
  }
  awakeMs = static_cast<long>(awake.count());
  if (timedOut) {
    rc = CURLE_OPERATION_TIMEDOUT;
  } else if (rc == CURLE_OK) {
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued))
      if (m->msg == CURLMSG_DONE && m->easy_handle == curl) rc = m->data.result;
  }
  // Removing a transfer that has not ended closes its connection (an HTTP/2 stream is reset).
  curl_multi_remove_handle(multi, curl);
  return rc;
}

}  // namespace

struct HttpClient::State {
  Transfer transfer;                      // the callbacks' data, set on the handle once
  std::atomic<int> replySocket{kNotOut};  // while lent: how far its request is (Transfer::replySocket)
  // When the handle's connection was last used, and whether that transfer sat frozen long: a
  // connection idle or frozen for long is not trusted blindly (suspectAfterMs).
  std::optional<Clock::time_point> lastUsed;
  bool frozenLong = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist resolve;
  // The URL set on the handle, and whether one is: the proxy is chosen once per URL.
  std::string url;
  bool hasUrl = false;
  bool customMethod = false;
};

void HttpHeaders::add(std::string_view name, std::string_view value) {
  if (entries_.empty()) {  // room for the usual response in one go
    entries_.reserve(8);
    text_.reserve(256);
  }
  entries_.push_back({text_.size(), name.size(), value.size()});
  text_.append(name).append(value);
}

const HttpHeaders::Entry* HttpHeaders::find(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (equalsIgnoreCase(this->name(i), name)) return &entries_[i];
  return nullptr;
}

std::string HttpHeaders::get(std::string_view name) const {
  const Entry* e = find(name);
  return e ? std::string(text_, e->at + e->nameSize, e->valueSize) : std::string();
}

bool HttpHeaders::has(std::string_view name) const {
  return find(name) != nullptr;
}

const std::string& defaultCaBundle() {
  static const std::string path = [] {
    for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                          "/etc/ssl/cert.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}) {
      if (::access(p, R_OK) == 0) return std::string(p);
    }
    return std::string();
  }();
  return path;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (options_.caInfo.empty()) options_.caInfo = defaultCaBundle();
}

HttpClient::~HttpClient() {
  closeIdle();
}

bool HttpClient::replyWaitingLocked() const {
  for (const State* st : lentStates_) {
    int fd = st->replySocket.load(std::memory_order_relaxed);
    if (fd == kReplyIn) return true;
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) return true;
  }
  return false;
}

bool HttpClient::replyComingIn() {
  std::lock_guard<std::mutex> lock(mu_);
  return replyWaitingLocked();
}

HttpClient::Handle HttpClient::borrow() {
  std::unique_lock<std::mutex> lock(mu_);
  if (options_.maxConnections > 0) freed_.wait(lock, [this] { return lent_ < options_.maxConnections; });
  ++lent_;
  // A request whose reply is already in (at a thaw, when it came during the freeze) is done
  // within moments: its connection is there for this one then, where a new one would take
  // round trips to set up.
  if (idle_.empty() && options_.reuseWaitMs > 0 && replyWaitingLocked())
    freed_.wait_for(lock, std::chrono::milliseconds(options_.reuseWaitMs), [this] { return !idle_.empty(); });
  if (!idle_.empty()) {
    Handle h = idle_.back();
    idle_.pop_back();
    lentStates_.push_back(h.state);
    return h;
  }
  lock.unlock();
  Handle h{curl_multi_init(), curl_easy_init(), new (std::nothrow) State()};
  if (!h.multi || !h.easy || !h.state) {
    cleanup(h);
    giveBack({});
    return {};
  }
  configure(h);
  lock.lock();
  lentStates_.push_back(h.state);
  return h;
}

void HttpClient::configure(Handle& h) const {
  CURL* curl = static_cast<CURL*>(h.easy);
  State& st = *h.state;
  st.transfer.curl = curl;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for timeouts
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, st.errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &st.transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st.transfer);
  // The proxy, NO_PROXY included, is chosen here per URL (perform); without an explicit empty
  // exception list curl would read no_proxy and NO_PROXY from the environment at every request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &st.transfer);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &st.transfer);
  // No CURLOPT_TIMEOUT_MS: curl would count frozen time (see drive()).
  if (options_.connectTimeoutMs > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
  if (options_.tcpKeepAliveSec > 0) {
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, options_.tcpKeepAliveSec);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, options_.tcpKeepAliveSec);
  }
  if (options_.maxIdleSec > 0) curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, options_.maxIdleSec);
  if (options_.expect100TimeoutMs > 0)
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, options_.expect100TimeoutMs);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   options_.http2OverTls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options_.verifyPeer ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options_.verifyPeer ? 2L : 0L);
  if (!options_.caInfo.empty() && !(options_.verifyPeer && verifyWithSharedStore(curl, options_.caInfo)))
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caInfo.c_str());
  for (const auto& entry : options_.resolve) append(st.resolve, entry);
  if (st.resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, st.resolve.get());
}

void HttpClient::cleanup(Handle h) {
  if (h.easy) curl_easy_cleanup(static_cast<CURL*>(h.easy));
  if (h.multi) curl_multi_cleanup(static_cast<CURLM*>(h.multi));  // closes its connections
  delete h.state;
}

void HttpClient::giveBack(Handle handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --lent_;
    if (handle.state) {
      handle.state->replySocket.store(kNotOut, std::memory_order_relaxed);
      std::erase(lentStates_, handle.state);
    }
    if (handle.easy && idle_.size() < options_.maxPooledHandles) {
      idle_.push_back(handle);
      handle = {};
    }
  }
  freed_.notify_all();  // a request may wait for a handle, another for a free slot
  cleanup(handle);
}

void HttpClient::closeIdle() {
  std::vector<Handle> handles;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handles.swap(idle_);
  }
  for (Handle h : handles) cleanup(h);
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& req) {
  // curl sends header lines as given: a line break in a value (from the environment, say)
  // would put a header of its own on the wire. Refused as Go's client refuses it.
  for (const auto& [name, value] : req.headers) {
    // One pass over the value (find_first_of looks up the three bytes for each of its bytes).
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
      Error err("invalid header field value for \"" + name + "\"");
      err.code = kHttpSendFailed;
      return err;
    }
  }
  Handle handle = borrow();
  if (!handle.easy) return Error("curl_easy_init failed");
  CURL* curl = static_cast<CURL*>(handle.easy);
  State& st = *handle.state;
  // Only what differs from request to request is set here: the handle keeps the rest, and
  // its live connections, which is what makes keep-alive work.
  HttpResponse response;
  Transfer& transfer = st.transfer;
  auto begin = [&] {
    response = HttpResponse{};
    const int connSocket = transfer.connSocket;
    transfer = Transfer{};
    transfer.connSocket = connSocket;
    transfer.response = &response;
    transfer.keepBody = req.keepBody;
    transfer.curl = curl;
    transfer.replySocket = &st.replySocket;
    st.replySocket.store(kNotOut, std::memory_order_relaxed);
    transfer.handshakeTimeoutMs = options_.handshakeTimeoutMs;
    transfer.maxBodyBytes = req.maxBodyBytes;
    transfer.bodyTimeoutMs = req.bodyTimeoutMs;
    transfer.requestBodySize = req.method == "GET" ? 0 : req.body.size();
    st.errbuf[0] = 0;
  };
  begin();
  if (options_.suspectAfterMs > 0 && st.lastUsed &&
      (st.frozenLong || Clock::now() - *st.lastUsed >= std::chrono::milliseconds(options_.suspectAfterMs)))
    transfer.firstByteBoundMs = std::max(1L, options_.firstByteFloorMs);

  if (!st.hasUrl || st.url != req.url) {
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    // curl would read some proxy variables by itself; the choice is made here, explicitly.
    std::string proxy = options_.proxyFromEnvironment ? proxyFromEnvironment(req.url) : std::string();
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    st.url = req.url;
    st.hasUrl = true;
  }

  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // A null pointer here would make curl read the body from standard input.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  const bool custom = req.method != "GET" && req.method != "POST";
  if (custom) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (st.customMethod) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  }
  st.customMethod = custom;

  static thread_local HeaderLines headers;
  headers.clear();
  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string& line = headers.add().append(name);
    if (value.empty()) {
      line += ';';
    } else {
      line.append(": ").append(value);
    }
  }
  // Signed requests stay as they are: curl would sign the suppressing headers too.
  if (req.awsSigV4.empty() && req.method != "GET") {
    if (req.body.size() > kExpectThreshold) headers.add() = "Expect:";
    // Without this curl labels every body as a form; send no type unless one is given.
    bool typed = false;
    for (const auto& h : req.headers) typed |= equalsIgnoreCase(h.first, "Content-Type");
    if (!typed) headers.add() = "Content-Type:";
  }
  if (curl_slist* list = headers.list()) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (!req.awsSigV4.empty()) {
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, req.awsSigV4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERPWD, req.awsCredentials.c_str());
  }

  // A connection set-up that a freeze cut short (curl's connect limit counts the frozen time)
  // has sent nothing of the request yet, and a fresh connection the peer gave up on while we
  // sat frozen gave nothing back: start either over rather than fail, and log, for time the
  // process did not have. In Lambda a set-up of a few round trips can meet several freezes in
  // a row; each new try needs one, and all of them share the awake-time limit.
  // A kept connection that gave no reply in time is taken for dead (its request is lost with
  // it) and the request starts over once, at once, on a fresh connection.
  long awakeMs = 0;
  CURLcode rc = CURLE_OK;
  bool fresh = false;
  while (true) {
    long triedMs = 0;
    const long leftMs = req.timeoutMs > 0 ? std::max(1L, req.timeoutMs - awakeMs) : 0;
    rc = drive(static_cast<CURLM*>(handle.multi), curl, transfer, leftMs, triedMs);
    awakeMs += triedMs;
    if (rc == CURLE_OK || (req.timeoutMs > 0 && awakeMs >= req.timeoutMs)) break;
    if (transfer.silent && !fresh) {
      fresh = true;
      // Whatever dropped this connection (a NAT forgetting its flows, a controller restarted)
      // has most likely dropped the others kept as long: none of them makes a request wait too.
      closeIdle();
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
      begin();
      continue;
    }
    if (transfer.frozen.count() == 0 ||
        !(connectionNotSetUp(curl) || freshConnectionLost(curl, rc, transfer)))
      break;
    begin();
  }
  if (fresh) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
  st.lastUsed = Clock::now();
  // A connection that sat frozen about as long as an idle one is not trusted blindly either:
  // the peer or a NAT may have dropped it during the freeze, after its reply came in.
  st.frozenLong =
      options_.suspectAfterMs > 0 && transfer.frozen >= std::chrono::milliseconds(options_.suspectAfterMs);
  if (rc == CURLE_OPERATION_TIMEDOUT && !st.errbuf[0]) {
    curl_off_t received = 0;
    (void)curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
    std::snprintf(st.errbuf, sizeof st.errbuf,
                  "Operation timed out after %ld milliseconds with %ld bytes received", awakeMs,
                  static_cast<long>(received));
  }
  long version = 0;
  if (curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    response.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 20 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
  }
  std::optional<Error> failed;
  if (rc != CURLE_OK) {
    std::string text = transfer.handshakeTimedOut ? "handshake timed out after " +
                                                        std::to_string(options_.handshakeTimeoutMs) + " ms"
                       : !transfer.bodyCut.empty() ? transfer.bodyCut
                       : st.errbuf[0]              ? std::string(st.errbuf)
                                                   : std::string(curl_easy_strerror(rc));
    failed.emplace(std::move(text));
    failed->code = transfer.headersDone ? kHttpBodyReadFailed : kHttpSendFailed;
  }
  // Forget what points into this call before the handle goes back to the pool.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  transfer.response = nullptr;
  if (!req.awsSigV4.empty()) {
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, nullptr);
    curl_easy_setopt(curl, CURLOPT_USERPWD, nullptr);
  }
  const bool headersDone = transfer.headersDone;
  giveBack(handle);

  if (failed) {
    if (headersDone && req.responseOnBodyError) {
      response.bodyError = std::move(*failed);
      return response;
    }
    return std::move(*failed);
  }
  return response;
}
