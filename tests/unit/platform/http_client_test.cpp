#include "platform/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "testkit/controller_stub.h"
#include "testkit/local_daemons.h"

namespace {

TEST(HttpHeaders, LookupsIgnoreCaseAndTakeTheFirstValue) {
  HttpHeaders h;
  h.add("Content-Type", "application/json");
  h.add("X-Empty", "");
  h.add("x-tw-logging-level", "metadata");
  h.add("X-Tw-Logging-Level", "minimum");
  h.add("Date", "Thu, 17 Dec 2026 15:00:00 GMT");
  EXPECT_EQ(h.get("X-TW-LOGGING-LEVEL"), "metadata");
  EXPECT_EQ(h.get("content-type"), "application/json");
  EXPECT_EQ(h.get("Date"), "Thu, 17 Dec 2026 15:00:00 GMT");
  EXPECT_TRUE(h.has("x-empty"));
  EXPECT_EQ(h.get("X-Empty"), "");
  EXPECT_FALSE(h.has("Content"));  // a prefix is not the name
  EXPECT_EQ(h.get("Missing"), "");
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h.name(3), "X-Tw-Logging-Level");
  EXPECT_EQ(h.value(3), "minimum");
  h.clear();
  EXPECT_EQ(h.size(), 0u);
  EXPECT_FALSE(h.has("Date"));
}

}  // namespace

namespace {

// A listening TCP socket on a loopback port the kernel picks (invalid when none could be made).
UniqueFd listenOnLoopback() {
  auto fd = openBoundSocket(SOCK_STREAM, ipLiteralAddress("127.0.0.1", 0), 0, "test listener");
  return fd.ok() ? std::move(fd.value()) : UniqueFd();
}

// A listening socket nobody accepts on: the kernel completes TCP connections into its backlog,
// so a TLS handshake with it never ends. Counts the connections made to it.
class SilentListener {
 public:
  uint16_t port() const { return boundPort(fd_.get()); }
  int connections() {
    int n = 0;
    ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
    for (int c; (c = ::accept(fd_.get(), nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  UniqueFd fd_ = listenOnLoopback();
};

// One POST over HTTPS to a local server (certificate not checked), 10 s of awake time.
Result<HttpResponse> postOverTls(uint16_t port, long connectTimeoutMs) {
  HttpClient client({.connectTimeoutMs = connectTimeoutMs, .verifyPeer = false});
  HttpRequest req;
  req.method = "POST";
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  req.body = "{}";
  req.timeoutMs = 10000;
  return client.perform(req);
}

// The request runs in a child process, stopped with SIGSTOP while its TLS set-up waits: at each
// thaw curl's connect limit has run out on frozen time. Nothing of the request was sent, so the
// set-up starts over (one more connection per freeze) instead of failing at once.
TEST(HttpClientFreeze, AConnectionSetUpCutShortByAFreezeStartsOver) {
  SilentListener server;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = postOverTls(server.port(), 1000);
    ::_exit(r.ok() ? 0 : 3);
  }
  for (int freeze = 0; freeze < 2; ++freeze) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ::kill(pid, SIGCONT);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the server never answers: in the end it fails
  EXPECT_EQ(server.connections(), 3) << "a set-up cut short by a freeze was not started over";
}

// A TLS server that gives up on the first connection's handshake while the client sits frozen
// (its own read limit runs out waiting for the client's Finished) and ends it; the next
// connection gets a 200. Its whole first flight is in the client's socket by then, so a TLS 1.3
// client completes its side of the handshake at the thaw and only its first read of a reply
// finds the connection gone.
class HandshakeQuitter {
 public:
  explicit HandshakeQuitter(const testkit::TestCertificate& cert) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_file(ctx_, cert.certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, cert.keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  ~HandshakeQuitter() {
    ::shutdown(fd_.get(), SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return boundPort(fd_.get()); }
  // `freezeClient` runs once the first connection is in, and returns once the client is stopped.
  void serve(std::function<void()> freezeClient) {
    thread_ = std::thread([this, freezeClient] {
      for (int n = 0;; ++n) {
        int c = ::accept(fd_.get(), nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        if (n == 0) {
          pollfd hello{c, POLLIN, 0};  // the client's first flight is in
          ::poll(&hello, 1, 5000);
          freezeClient();
        }
        timeval limit{n == 0 ? 0 : 5, n == 0 ? 300000 : 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1 && n > 0) {
          std::string request;
          char buf[4096];
          while (request.find("\r\n\r\n") == std::string::npos) {
            int got = SSL_read(ssl, buf, sizeof buf);
            if (got <= 0) break;
            request.append(buf, static_cast<size_t>(got));
          }
          const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          SSL_write(ssl, reply, sizeof reply - 1);
          SSL_shutdown(ssl);
        } else if (n == 0) {
          // As a proxy or load balancer in between does: the end is passed on, and what the
          // client still sends is taken and dropped.
          ::shutdown(c, SHUT_WR);
          timeval patience{5, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
          char sink[4096];
          while (::recv(c, sink, sizeof sink, 0) > 0) {
          }
        }
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  int connections() const { return connections_.load(); }

 private:
  SSL_CTX* ctx_;
  UniqueFd fd_ = listenOnLoopback();
  std::thread thread_;
  std::atomic<int> connections_{0};
};

// The peer gave up on a fresh connection while the process was frozen (in Lambda: a heartbeat
// whose TLS set-up began a moment before the freeze, thawed 35 s later): nothing of a reply
// came, so the request starts over on a new connection instead of failing on time the process
// did not have.
TEST(HttpClientFreeze, AFreshConnectionItsPeerGaveUpOnDuringAFreezeStartsOver) {
  testkit::TempDir dir;
  auto cert = testkit::makeSelfSignedCertificate(dir);
  ASSERT_TRUE(cert);
  HandshakeQuitter server(*cert);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFds[1]);
    char go;
    (void)!::read(pipeFds[0], &go, 1);  // the server is serving
    auto r = postOverTls(server.port(), 10000);
    if (!r.ok()) std::fprintf(stderr, "child: %s\n", r.error().message.c_str());
    ::_exit(r.ok() && r.value().status == 200 ? 0 : 3);
  }
  ::close(pipeFds[0]);
  server.serve([pid] {
    ::kill(pid, SIGSTOP);
    int st = 0;
    ::waitpid(pid, &st, WUNTRACED);
  });
  ASSERT_EQ(::write(pipeFds[1], "g", 1), 1);
  ::close(pipeFds[1]);
  // Frozen well past the client's own gap for a freeze, and past the server's patience.
  while (server.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ::kill(pid, SIGCONT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the request failed instead of starting over";
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A kept connection idle past suspectAfterMs that gives no reply is dropped within the short
// bound and the request goes out again on a fresh one; a slow reply on a trusted connection, or
// one within the bound on a doubted connection, is waited for on the same connection.
TEST(HttpClientKeptConnection, OneIdleLongThatGivesNoReplyIsReplacedAtOnce) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    testkit::ControllerReply second;
    size_t connections;
    size_t requests;  // seen by the server, the one given up included
  };
  const Case cases[] = {
      {"idle long, no reply", 400ms, {.hang = true}, 2, 3},
      {"idle long, reply within the bound", 400ms, {.delay = 100ms}, 1, 2},
      {"trusted, slow reply", 0ms, {.delay = 700ms}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ControllerStub stub;
    HttpClient client({.suspectAfterMs = 300, .firstByteFloorMs = 250});
    HttpRequest req;
    req.method = "POST";
    req.url = stub.baseUrl() + "/x";
    req.body = "{}";
    req.timeoutMs = 5000;
    ASSERT_TRUE(client.perform(req).ok());
    std::this_thread::sleep_for(c.idle);
    stub.pushReply("/x", c.second);
    auto start = std::chrono::steady_clock::now();
    auto r = client.perform(req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().status, 200);
    auto seen = stub.requests("/x");
    std::set<int> ports;
    for (const auto& q : seen) ports.insert(q.remotePort);
    EXPECT_EQ(ports.size(), c.connections);
    EXPECT_EQ(stub.arrivals(), c.requests);
    EXPECT_LT(took, 3s);  // never the request's own limit
    stub.releaseHangs();
  }
}

// With verification on, every connection is checked against its client's own bundle, also
// when several connections are set up at once and clients with other bundles run beside it:
// the server's certificate is accepted where the bundle holds it and refused where not.
TEST(HttpClientTls, EachConnectionIsVerifiedAgainstItsClientsBundle) {
  testkit::TempDir serverDir, otherDir;
  auto server = testkit::makeSelfSignedCertificate(serverDir);
  auto other = testkit::makeSelfSignedCertificate(otherDir);
  ASSERT_TRUE(server && other);
  testkit::ControllerStub stub({.tls = true, .certFile = server->certFile, .keyFile = server->keyFile});
  stub.setReply("/x", {.delay = 100ms});  // the requests overlap: each its own handle
  HttpRequest req;
  req.method = "POST";
  req.url = "https://127.0.0.1:" + std::to_string(stub.port()) + "/x";
  req.body = "{}";
  req.timeoutMs = 5000;
  HttpClient trusting({.connectTimeoutMs = 2000, .caInfo = server->certFile});
  HttpClient distrusting({.connectTimeoutMs = 2000, .caInfo = other->certFile});
  for (int round = 0; round < 2; ++round) {
    std::vector<Result<HttpResponse>> got(4, Error("not run"));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = (i % 2 ? distrusting : trusting).perform(req); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      if (i % 2 == 0) {
        ASSERT_TRUE(got[i].ok()) << got[i].error().message;
        EXPECT_EQ(got[i].value().status, 200);
      } else {
        ASSERT_FALSE(got[i].ok());
        EXPECT_NE(got[i].error().message.find("certificate"), std::string::npos) << got[i].error().message;
      }
    }
  }
  EXPECT_EQ(stub.requests("/x").size(), 4u);
}

// The CA bundle is read at the first TLS connection, not when a handle is made: a client that
// only speaks plain HTTP (the Extensions API's, a controller without TLS) never reads it, which
// for a system bundle would add some 20 ms of CPU and 2 MiB to every cold start.
TEST(HttpClientTls, TheBundleIsReadOnlyForATlsConnection) {
  testkit::TempDir dir;
  auto cert = testkit::makeSelfSignedCertificate(dir);
  ASSERT_TRUE(cert);
  testkit::ControllerStub plain;
  testkit::ControllerStub tls({.tls = true, .certFile = cert->certFile, .keyFile = cert->keyFile});
  // Watched once the TLS stand-in, listening, has read the certificate for itself.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), cert->certFile.c_str(), IN_OPEN), 0);
  auto opened = [&] {
    char events[4096];
    return ::read(watch.get(), events, sizeof events) > 0;
  };
  HttpClient client({.connectTimeoutMs = 2000, .caInfo = cert->certFile});
  HttpRequest req;
  req.method = "POST";
  req.body = "{}";
  req.timeoutMs = 5000;
  req.url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.perform(req).ok());
  EXPECT_FALSE(opened()) << "a plain-HTTP request read the CA bundle";
  req.url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/x";
  Result<HttpResponse> got = client.perform(req);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(opened());
}

// A keep-alive HTTP/1.1 server on loopback for POST requests: the first reply's headers go out at
// once and its body `bodyLag` later; every later reply goes out whole. Counts connections.
class LaggingBodyServer {
 public:
  explicit LaggingBodyServer(std::chrono::milliseconds bodyLag)
      : lag_(bodyLag),
        listener_(openBoundSocket(SOCK_STREAM, ipLiteralAddress("127.0.0.1", 0), 0, "listen").value()) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~LaggingBodyServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return boundPort(listener_.get()); }
  int connections() const { return connections_.load(); }
  bool firstHeadersSent() const { return headersSent_.load(); }

 private:
  void acceptLoop() {
    for (int c; !stop_ && (c = ::accept(listener_.get(), nullptr, nullptr)) >= 0;) {
      ++connections_;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos && in.size() >= head + 4 + contentLength(in.substr(0, head))) {
        in.erase(0, head + 4 + contentLength(in.substr(0, head)));
        const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
        if (!firstTaken_.exchange(true)) {
          (void)!::write(fd, headers.data(), headers.size());
          headersSent_ = true;
          std::this_thread::sleep_for(lag_);
          (void)!::write(fd, "{}", 2);
        } else {
          const std::string whole = headers + "{}";
          (void)!::write(fd, whole.data(), whole.size());
        }
        continue;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  static size_t contentLength(const std::string& head) {
    size_t at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  }

  const std::chrono::milliseconds lag_;
  const UniqueFd listener_;
  std::atomic<bool> stop_{false}, firstTaken_{false}, headersSent_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A request that finds every handle lent, one of them with its reply already coming in, waits
// for that handle and its connection (reuseWaitMs) rather than set up a connection of its own;
// without the wait it sets one up.
TEST(HttpClientKeptConnection, ARequestWaitsForAConnectionWhoseReplyIsComingIn) {
  struct Case {
    long reuseWaitMs;
    int connections;
  };
  for (const Case c : {Case{2000, 1}, Case{0, 2}}) {
    SCOPED_TRACE(c.reuseWaitMs);
    LaggingBodyServer server(300ms);
    HttpClient client({.reuseWaitMs = c.reuseWaitMs});
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    req.body = "{}";
    req.timeoutMs = 5000;
    Result<HttpResponse> first = Error("not run");
    std::thread firstThread([&] { first = client.perform(req); });
    while (!server.firstHeadersSent()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the headers are read: the reply is coming in
    Result<HttpResponse> second = client.perform(req);
    firstThread.join();
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second.value().status, 200);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

}  // namespace

namespace {

long voluntarySwitches(pid_t tid) {
  std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
  if (!f) return -1;
  long n = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
  std::fclose(f);
  return n;
}

// A request without a time limit (the next-event poll, which waits for the next invocation)
// sleeps until its reply comes: its thread is not woken every second meanwhile. The wake-ups
// are counted in the middle of the wait, away from the connection's set-up and the reply.
TEST(HttpClientWait, ARequestWithoutALimitSleepsUntilItsReply) {
  testkit::ControllerStub stub;
  stub.pushReply("/next", {.delay = std::chrono::milliseconds(5500)});
  HttpClient client;
  std::atomic<pid_t> tid{0};
  std::optional<Result<HttpResponse>> result;
  std::thread waiter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    HttpRequest req;
    req.url = stub.baseUrl() + "/next";
    result.emplace(client.perform(req));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long before = voluntarySwitches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const long woken = voluntarySwitches(tid) - before;
  waiter.join();
  ASSERT_GE(before, 0);
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().message : "no result");
  EXPECT_EQ(result->value().status, 200);
  EXPECT_LE(woken, 1) << "woken " << woken << " times in 3 s of waiting for the reply";
}

}  // namespace
