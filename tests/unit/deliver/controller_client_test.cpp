#include "log_server/deliver/controller_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testkit/controller_stub.h"
#include "testkit/local_daemons.h"
#include "tests/unit/deliver/controller_test_support.h"
#include "tests/unit/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using deliverytest::DeliveryTest;

long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

Deadline in(std::chrono::milliseconds d) {
  return Clock::now() + d;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Accepts TCP connections into its backlog and never answers (a TLS handshake that stalls).
class SilentListener {
 public:
  SilentListener() { fd_ = testsupport::listenOnLoopback(16, port_); }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ControllerClientTest : public DeliveryTest {};

TEST(CanonicalHeaderKey, GoForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"content-type", "Content-Type"},
               {"x-tw-sensor-hostname", "X-Tw-Sensor-Hostname"},
               {"CONTENT-ENCODING", "Content-Encoding"},
               {"x_custom", "X_custom"},
               {"a--b", "A--B"},
               {"bad header", "bad header"},
               {"x-tw:y", "x-tw:y"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.out) << c.in;
}

TEST_F(ControllerClientTest, AnyStatusIsOneResponseWithCanonicalHeaders) {
  testkit::ControllerStub stub;
  ControllerClient client(stub.baseUrl(), false, false);
  for (int status : {200, 404, 500, 503}) {
    stub.clear();
    stub.setReply("", {.status = status});
    auto r =
        client.SendRequestWithRetry(in(5s), "POST", "/mergedlog?sensor=lambda_wrapper", "body",
                                    {{"content-type", "application/json"}, {"x-tw-plugin-version", "9"}});
    ASSERT_TRUE(r.ok()) << status;
    EXPECT_EQ(r.value().status, status);
    auto got = stub.requests();
    ASSERT_EQ(got.size(), 1u) << status;
    EXPECT_EQ(got[0].path, "/mergedlog?sensor=lambda_wrapper");
    EXPECT_EQ(got[0].body, "body");
    bool canonical = false;
    for (const auto& [name, value] : got[0].headers)
      canonical |= name == "Content-Type" && value == "application/json";
    EXPECT_TRUE(canonical);
    EXPECT_EQ(got[0].header("X-Tw-Plugin-Version"), "9");
  }
  EXPECT_EQ(extensionStats.HttpRequestSendFailures.load(), 0u);
}

TEST_F(ControllerClientTest, EachRequestCarriesOnlyItsOwnHeaders) {
  // One thread's requests are built over each other: nothing may carry over.
  testkit::ControllerStub stub;
  ControllerClient client(stub.baseUrl(), false, false);
  ASSERT_TRUE(
      client
          .SendRequest(in(5s), "POST", "/a", "1",
                       {{"X-ONE", "first"}, {"a-long-header-name-past-sso", "v"}, {"x-one", "second"}})
          .ok());
  ASSERT_TRUE(client.SendRequest(in(5s), "POST", "/b", "2", {{"x-two", "2"}}).ok());
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].headers.count("X-One"), 1u);
  EXPECT_EQ(got[0].header("X-One"), "second");  // the later of two names with one canonical form
  EXPECT_EQ(got[0].header("A-Long-Header-Name-Past-Sso"), "v");
  EXPECT_EQ(got[1].path, "/b");
  EXPECT_EQ(got[1].header("X-Two"), "2");
  EXPECT_FALSE(got[1].hasHeader("X-One"));
  EXPECT_FALSE(got[1].hasHeader("A-Long-Header-Name-Past-Sso"));
}

TEST_F(ControllerClientTest, RepeatedHeadersFollowEveryChangeOfNameOrValue) {
  // A thread's headers are built again only when they differ from its last request's.
  testkit::ControllerStub stub;
  ControllerClient client(stub.baseUrl(), false, false);
  const RequestHeaders sent[] = {
      {{"x-one", "a"}, {"x-two", "b"}},
      {{"x-one", "a"}, {"x-two", "b"}},
      {{"x-one", "a"}, {"x-two", "c"}},
      {{"x-one", "a"}, {"x-three", "c"}},
      {{"x-one", "a"}},
      {},
      {{"x-one", "a"}, {"x-two", "b"}},
  };
  for (const RequestHeaders& headers : sent) {
    ASSERT_TRUE(client.SendRequest(in(5s), "POST", "/", "x", headers).ok());
  }
  auto got = stub.requests();
  ASSERT_EQ(got.size(), std::size(sent));
  for (size_t i = 0; i < got.size(); ++i) {
    for (const char* name : {"x-one", "x-two", "x-three"}) {
      auto want = sent[i].find(name);
      const std::string canonical = canonicalHeaderKey(name);
      ASSERT_EQ(got[i].hasHeader(canonical), want != sent[i].end()) << i << " " << name;
      if (want != sent[i].end()) {
        EXPECT_EQ(got[i].header(canonical), want->second) << i << " " << name;
      }
    }
  }
}

TEST_F(ControllerClientTest, UnreachableControllerTakesThreeAttemptsAndTheirWaits) {
  testsupport::LogCapture log(WarnLevel);
  ControllerClient client("http://127.0.0.1:" + std::to_string(testkit::freeTcpPort()), false, false);
  auto start = Clock::now();
  auto r = client.SendRequestWithRetry(in(5s), "POST", "/x", "b", {});
  long took = msSince(start);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message.rfind("all attempts failed: error sending request: Post \"http://127.0.0.1:", 0), 0u)
      << r.error().message;
  EXPECT_GE(took, 70);  // 10 + 20 + 40 ms of waits
  EXPECT_LT(took, 3000);
  EXPECT_EQ(extensionStats.HttpRequestSendFailures.load(), 3u);
  auto lines = log.lines();
  EXPECT_EQ(countLines(lines, "[Tarnwick] Error sending request: "), 3u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(countLines(lines, "[Tarnwick] Request failed (attempt " + std::to_string(i) + "): "), 1u) << i;
}

TEST_F(ControllerClientTest, AttemptsEndAtTheirDeadlineAndResendTheWholeBody) {
  testkit::ControllerStub stub;
  stub.setReply("", {.hang = true});
  ControllerClient client(stub.baseUrl(), false, false);
  RetryPolicy policy{.attempts = 3, .attemptTimeout = 300ms, .firstBackoff = 10ms};
  std::string body(64 << 10, 'b');
  auto start = Clock::now();
  auto r = client.SendRequestWithRetry(in(10s), "POST", "/x", body, {}, policy);
  long took = msSince(start);
  ASSERT_FALSE(r.ok());
  EXPECT_GE(took, 900 + 70);
  EXPECT_LT(took, 4000);
  ASSERT_TRUE(stub.waitForRequests("/x", 3, 2s));
  for (const auto& req : stub.requests()) EXPECT_EQ(req.body, body);
  EXPECT_EQ(extensionStats.HttpRequestSendFailures.load(), 3u);
}

TEST_F(ControllerClientTest, TheParentDeadlineEndsTheRetries) {
  testkit::ControllerStub stub;
  stub.setReply("", {.hang = true});
  ControllerClient client(stub.baseUrl(), false, false);
  // Already over: one attempt fails at once and nothing reaches the controller.
  auto start = Clock::now();
  auto r = client.SendRequestWithRetry(Clock::now() - 1ms, "POST", "/x", "b", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "parent context cancelled: context deadline exceeded");
  EXPECT_LT(msSince(start), 500);
  EXPECT_EQ(extensionStats.HttpRequestSendFailures.load(), 1u);
  EXPECT_EQ(stub.arrivals(), 0u);
  // Ending during an attempt: the attempt is cut at the parent's deadline.
  start = Clock::now();
  r = client.SendRequestWithRetry(in(400ms), "POST", "/x", "b", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "parent context cancelled: context deadline exceeded");
  EXPECT_GE(msSince(start), 390);
  EXPECT_LT(msSince(start), 2000);
}

TEST_F(ControllerClientTest, ARequestThatCannotBeBuiltIsCounted) {
  testsupport::LogCapture log(WarnLevel);
  ControllerClient client("http://bad host:9004", false, false);
  auto r = client.SendRequest(in(1s), "POST", "/x", "b", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("error creating request: ", 0), 0u) << r.error().message;
  EXPECT_EQ(extensionStats.NewHttpRequestCreationFailed.load(), 1u);
  EXPECT_EQ(extensionStats.HttpRequestSendFailures.load(), 0u);
  EXPECT_EQ(countLines(log.lines(), "[Tarnwick] Error creating request: "), 1u);
}

TEST_F(ControllerClientTest, KeptAliveConnectionIsReusedAndAClosedOneReplacedQuietly) {
  testkit::ControllerStub stub({.keepAliveTimeoutSec = 1});
  ControllerClient client(stub.baseUrl(), false, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.SendRequestWithRetry(in(5s), "POST", "/a", "1", {}).ok());
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].remotePort, got[1].remotePort);
  EXPECT_EQ(got[1].remotePort, got[2].remotePort);
  // The controller closes the idle connection; the next send goes out on a fresh one.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(client.SendRequestWithRetry(in(5s), "POST", "/a", "2", {}).ok());
  got = stub.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[3].remotePort, got[2].remotePort);
  EXPECT_EQ(got[3].body, "2");
  EXPECT_EQ(extensionStats.HttpRequestSendFailures.load(), 0u);
  // After Shutdown a request opens a new connection too.
  client.Shutdown();
  ASSERT_TRUE(client.SendRequestWithRetry(in(5s), "POST", "/a", "3", {}).ok());
  got = stub.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_NE(got[4].remotePort, got[3].remotePort);
}

TEST_F(ControllerClientTest, LargeBodiesGoOutWithoutExpectContinue) {
  testkit::ControllerStub stub;
  ControllerClient client(stub.baseUrl(), false, false);
  std::string body(3 << 20, 'L');
  auto start = Clock::now();
  auto big = client.SendRequestWithRetry(in(10s), "POST", "/big", body, {});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.value().status, 200);
  EXPECT_LT(msSince(start), 1000);  // no 1 s wait for "100 Continue"
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].hasHeader("Expect"));
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(body.size()));
}

TEST_F(ControllerClientTest, TlsCertificateIsVerifiedUnlessTurnedOff) {
  testkit::TempDir dir;
  auto cert = testkit::makeSelfSignedCertificate(dir);
  ASSERT_TRUE(cert);
  testkit::ControllerStub stub({.tls = true, .certFile = cert->certFile, .keyFile = cert->keyFile});
  ControllerClient verifying(stub.baseUrl(), true, false);
  auto refused = verifying.SendRequest(in(5s), "POST", "/t", "x", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;
  EXPECT_EQ(stub.requests().size(), 0u);

  ControllerClient trusting(stub.baseUrl(), true, true);
  auto sent = trusting.SendRequest(in(5s), "POST", "/t", "x", {});
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(sent.value().httpVersion, 11);  // the stand-in offers no h2 through ALPN
  ASSERT_EQ(stub.requests().size(), 1u);
}

TEST_F(ControllerClientTest, Http2IsNegotiatedOverTls) {
  testkit::TempDir dir;
  auto cert = testkit::makeSelfSignedCertificate(dir);
  ASSERT_TRUE(cert);
  testkit::Nghttpd h2(dir, *cert);
  ASSERT_TRUE(h2.ready()) << h2.output();
  ControllerClient client("https://127.0.0.1:" + std::to_string(h2.port()), true, true);
  auto r = client.SendRequest(in(5s), "POST", "/mergedlog?sensor=lambda_wrapper", "payload",
                              {{"x-tw-sensor-hostname", "h"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().httpVersion, 20);
  EXPECT_EQ(r.value().status, 404);  // nghttpd has no such file: still a response
  EXPECT_TRUE(h2.waitForOutput(":path: /mergedlog?sensor=lambda_wrapper", 2s)) << h2.output();
  EXPECT_NE(h2.output().find("x-tw-sensor-hostname: h"), std::string::npos);
}

TEST_F(ControllerClientTest, StalledTlsHandshakeEndsAtItsOwnLimit) {
  SilentListener silent;
  ControllerTransport transport;
  transport.tlsHandshakeTimeout = 300ms;
  ControllerClient client("https://127.0.0.1:" + std::to_string(silent.port()), true, false, transport);
  auto start = Clock::now();
  auto r = client.SendRequest(in(20s), "POST", "/x", "b", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("handshake timed out"), std::string::npos) << r.error().message;
  EXPECT_LT(msSince(start), 5000);  // about a second late, far below the 20 s
}

TEST_F(ControllerClientTest, SlowReplyOnAReusedTlsConnectionIsNoHandshake) {
  testkit::TempDir dir;
  auto cert = testkit::makeSelfSignedCertificate(dir);
  ASSERT_TRUE(cert);
  testkit::ControllerStub stub({.tls = true, .certFile = cert->certFile, .keyFile = cert->keyFile});
  ControllerTransport transport;
  transport.tlsHandshakeTimeout = 300ms;
  ControllerClient client(stub.baseUrl(), true, true, transport);
  ASSERT_TRUE(client.SendRequest(in(5s), "POST", "/x", "1", {}).ok());
  stub.setReply("", {.delay = 1500ms});
  auto r = client.SendRequest(in(5s), "POST", "/x", "2", {});
  ASSERT_TRUE(r.ok()) << r.error().message;
}

}  // namespace
