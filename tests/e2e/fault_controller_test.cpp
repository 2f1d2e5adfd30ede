// Fault matrix, controller side: the real extension against a controller that refuses
// connections, resets them mid-request, answers slowly or with errors, fails the TLS
// handshake, sits behind a proxy that is down, sends reply bodies that break off or never end,
// or hangs while the extension shuts down.
// Each row checks what is logged and counted, and that a capture sent afterwards is delivered.
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/local_daemons.h"
#include "tests/e2e/fault_harness.h"

namespace faulttest {
namespace {

testkit::ControllerStubOptions tlsOptions(const testkit::TestCertificate& cert) {
  testkit::ControllerStubOptions o;
  o.tls = true;
  o.certFile = cert.certFile;
  o.keyFile = cert.keyFile;
  return o;
}

class ControllerFault : public FaultTest {
 protected:
  testkit::ControllerStub controller_;
  int agentPort_ = freeUdpPort();
};

// One failed send is three attempts, each counted and logged.
void expectFailedSendsAddUp(const Counters& c, const Extension& ext) {
  EXPECT_GE(c.at("ControllerTransmitFailures"), 1u);
  EXPECT_EQ(c.at("HttpRequestSendFailures"), 3 * c.at("ControllerTransmitFailures"));
  EXPECT_EQ(ext.occurrences("[Tarnwick] Error sending request: "), c.at("HttpRequestSendFailures"));
  EXPECT_EQ(ext.occurrences("[Tarnwick] Failed to send the log to controller\n"),
            c.at("ControllerTransmitFailures"));
}

TEST_F(ControllerFault, RefusedConnectionsThenBackUp) {
  controller_.stop();  // the port now refuses connections
  start(baseEnv(api_, controller_.port(), agentPort_), agentPort_);
  sendUdpCapture(agentPort_, "refused-1");
  ASSERT_TRUE(ext_->waitForOutput("[Tarnwick] failed to send event to controller: all attempts failed: "))
      << ext_->output();
  EXPECT_TRUE(ext_->waitForOutput("[Tarnwick] Failed to send heartbeat to controller: ")) << ext_->output();
  EXPECT_NE(ext_->output().find("Couldn't connect to server"), std::string::npos) << ext_->output();

  ASSERT_TRUE(controller_.start());
  // The retained batch goes out again without a new capture; a later one follows.
  EXPECT_TRUE(waitDelivered(controller_, "refused-1")) << ext_->output();
  sendUdpCapture(agentPort_, "refused-2");
  EXPECT_TRUE(waitDelivered(controller_, "refused-2")) << ext_->output();
  shutdownOk();

  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << "no statistics report\n" << ext_->output();
  expectFailedSendsAddUp(c, *ext_);
  EXPECT_GE(c.at("HeartbeatSendFailure"), 1u);
  EXPECT_EQ(c.at("QueuedEvents"), 2u);
  EXPECT_EQ(c.at("DequeuedEvents"), 2u);
  EXPECT_EQ(c.at("StatsSendFailures"), 0u);
}

TEST_F(ControllerFault, ConnectionsResetMidRequest) {
  FaultFront front(controller_.port(), FaultFront::Mode::kResetMidRequest);
  start(baseEnv(api_, front.port(), agentPort_), agentPort_);
  sendUdpCapture(agentPort_, "reset-1");
  ASSERT_TRUE(ext_->waitForOutput("[Tarnwick] failed to send event to controller: all attempts failed: "))
      << ext_->output();
  EXPECT_GE(front.broken(), 3);

  front.setMode(FaultFront::Mode::kForward);
  EXPECT_TRUE(waitDelivered(controller_, "reset-1")) << ext_->output();
  sendUdpCapture(agentPort_, "reset-2");
  EXPECT_TRUE(waitDelivered(controller_, "reset-2")) << ext_->output();
  shutdownOk();

  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << ext_->output();
  expectFailedSendsAddUp(c, *ext_);
  EXPECT_EQ(c.at("QueuedEvents"), 2u);
}

TEST_F(ControllerFault, SlowAnswersDelayButLoseNothing) {
  controller_.setReply("/mergedlog", delayedReply(2s));
  start(baseEnv(api_, controller_.port(), agentPort_), agentPort_);
  sendUdpCapture(agentPort_, "slow-0");
  ASSERT_TRUE(controller_.waitForRequests("/mergedlog", 1, 10s));
  // Captures arriving while the drain waits for the answer are queued, then sent together.
  for (int i = 1; i <= 5; ++i) sendUdpCapture(agentPort_, "slow-" + std::to_string(i));
  for (int i = 0; i <= 5; ++i)
    EXPECT_TRUE(waitDelivered(controller_, "slow-" + std::to_string(i), 15s)) << i << "\n" << ext_->output();
  // The stand-in records a request before it waits; let the last answer go out first, or the
  // shutdown pass would find the drain still busy with it and skip the final report.
  controller_.setReply("/mergedlog", {});
  std::this_thread::sleep_for(2500ms);
  shutdownOk();

  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << ext_->output();
  EXPECT_EQ(c.at("QueuedEvents"), 6u);
  EXPECT_EQ(c.at("HttpRequestSendFailures"), 0u);
  EXPECT_EQ(c.at("ControllerTransmitFailures"), 0u);
  EXPECT_EQ(ext_->occurrences("[Tarnwick] Error sending request"), 0u) << ext_->output();
  EXPECT_EQ(deliveredIds(controller_).size(), 6u);  // nothing sent twice
}

// Any answer is a delivery: the batch is not sent again and no failure is counted.
TEST_F(ControllerFault, ErrorStatusesCountAsDelivered) {
  Env env = baseEnv(api_, controller_.port(), agentPort_);
  env["TW_EXTENSION_LOG_LEVEL"] = "debug";  // the status line is a debug line
  start(env, agentPort_);
  const int statuses[] = {400, 404, 413, 429, 500, 502, 503};
  size_t batches = 0;
  for (int status : statuses) {
    controller_.pushReply("/mergedlog", reply(status));
    std::string id = "status-" + std::to_string(status);
    sendUdpCapture(agentPort_, id);
    ASSERT_TRUE(controller_.waitForRequests("/mergedlog", ++batches, 10s)) << status;
    EXPECT_TRUE(ext_->waitForOutput("[Tarnwick] status " + std::to_string(status) + "\n")) << ext_->output();
  }
  sendUdpCapture(agentPort_, "status-after");
  EXPECT_TRUE(waitDelivered(controller_, "status-after")) << ext_->output();
  shutdownOk();

  EXPECT_EQ(controller_.requests("/mergedlog").size(), std::size(statuses) + 1);  // no resend
  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << ext_->output();
  EXPECT_EQ(c.at("QueuedEvents"), std::size(statuses) + 1);
  EXPECT_EQ(c.at("HttpRequestSendFailures"), 0u);
  EXPECT_EQ(c.at("ControllerTransmitFailures"), 0u);
  EXPECT_EQ(ext_->occurrences("failed to send event to controller"), 0u);
}

// Replies whose status line and headers arrive but whose body misbehaves. The status and
// headers decide: the batch counts as delivered (sent once, never again), the body is given
// up soon after the headers with one Warn line, and the drain goes on at once.
struct HostileReplyRow {
  const char* name;
  testkit::ControllerReply::Body shape;
  const char* reason;  // in the Warn line
};

void PrintTo(const HostileReplyRow& row, std::ostream* os) {
  *os << row.name;
}

const HostileReplyRow kHostileReplies[] = {
    {"BodyBreaksOff", testkit::ControllerReply::Body::kBreaksOff, ""},
    {"ChunkedForEver", testkit::ControllerReply::Body::kEndlessChunked, "reply body longer than 65536 bytes"},
    {"DripFed", testkit::ControllerReply::Body::kDrip, "reply body not complete 2000 ms after the headers"},
};

class HostileReply : public ControllerFault, public ::testing::WithParamInterface<HostileReplyRow> {};

TEST_P(HostileReply, CountsAsDeliveredAndDoesNotHoldTheDrain) {
  const HostileReplyRow& row = GetParam();
  testkit::ControllerReply hostile = reply(200);
  hostile.bodyShape = row.shape;
  controller_.setReply("/mergedlog", hostile);
  start(baseEnv(api_, controller_.port(), agentPort_), agentPort_);
  const std::string warn =
      std::string("[Tarnwick] Reply body from controller not read to its end: ") + row.reason;

  sendUdpCapture(agentPort_, "hostile-1");
  ASSERT_TRUE(waitDelivered(controller_, "hostile-1")) << ext_->output();
  // The next capture waits for the first reply's body only as long as its bound, not for the
  // attempt's 30 s.
  auto sent = std::chrono::steady_clock::now();
  sendUdpCapture(agentPort_, "hostile-2");
  ASSERT_TRUE(waitDelivered(controller_, "hostile-2")) << ext_->output();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 6s);
  ASSERT_TRUE(ext_->waitForOutput(warn)) << ext_->output();
  // Longer than the retained batch's retry period: nothing goes out again.
  std::this_thread::sleep_for(2500ms);
  controller_.setReply("/mergedlog", {});
  shutdownOk();

  EXPECT_EQ(deliveredIds(controller_), (std::vector<std::string>{"hostile-1", "hostile-2"}));
  EXPECT_EQ(ext_->occurrences(warn), 2u) << ext_->output();
  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << ext_->output();
  EXPECT_EQ(c.at("QueuedEvents"), 2u);
  EXPECT_EQ(c.at("HttpRequestSendFailures"), 0u);
  EXPECT_EQ(c.at("ControllerTransmitFailures"), 0u);
  EXPECT_EQ(ext_->occurrences("failed to send event to controller"), 0u) << ext_->output();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileReply, ::testing::ValuesIn(kHostileReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// The controller's port answers the TLS client hello with plain text; later real TLS.
TEST_F(ControllerFault, TlsHandshakeFailsThenSucceeds) {
  testkit::TempDir dir;
  auto cert = testkit::makeSelfSignedCertificate(dir);
  ASSERT_TRUE(cert.has_value());
  testkit::ControllerStub tls(tlsOptions(*cert));
  FaultFront front(tls.port(), FaultFront::Mode::kGarbage);
  Env env = baseEnv(api_, front.port(), agentPort_);
  env["TW_RELAY_PROTOCOL"] = "HTTPS";
  env["TW_SERVER_CERT_VERIFY"] = "false";  // self-signed
  start(env, agentPort_);
  sendUdpCapture(agentPort_, "tls-1");
  ASSERT_TRUE(ext_->waitForOutput("[Tarnwick] failed to send event to controller: all attempts failed: "))
      << ext_->output();

  front.setMode(FaultFront::Mode::kForward);
  EXPECT_TRUE(waitDelivered(tls, "tls-1")) << ext_->output();
  sendUdpCapture(agentPort_, "tls-2");
  EXPECT_TRUE(waitDelivered(tls, "tls-2")) << ext_->output();
  shutdownOk();

  Counters c = reportedCounters(tls);
  ASSERT_FALSE(c.empty()) << ext_->output();
  expectFailedSendsAddUp(c, *ext_);
  EXPECT_EQ(c.at("QueuedEvents"), 2u);
}

// With verification on, a certificate nobody vouches for is refused on every request; the
// extension goes on receiving and still ends cleanly.
TEST_F(ControllerFault, UntrustedCertificateIsRefused) {
  testkit::TempDir dir;
  auto cert = testkit::makeSelfSignedCertificate(dir);
  ASSERT_TRUE(cert.has_value());
  testkit::ControllerStub tls(tlsOptions(*cert));
  Env env = baseEnv(api_, tls.port(), agentPort_);
  env["TW_RELAY_PROTOCOL"] = "https";
  start(env, agentPort_);
  sendUdpCapture(agentPort_, "untrusted-1");
  ASSERT_TRUE(ext_->waitForOutput("[Tarnwick] failed to send event to controller: all attempts failed: "))
      << ext_->output();
  EXPECT_NE(ext_->output().find("certificate"), std::string::npos) << ext_->output();
  EXPECT_EQ(tls.requests().size(), 0u);
  shutdownOk();
}

// The controller is a name only the proxy knows; the proxy is down first, then comes up.
TEST_F(ControllerFault, ProxyDownThenUp) {
  testkit::TempDir dir;
  int proxyPort = testkit::freeTcpPort();
  Env env = baseEnv(api_, controller_.port(), agentPort_);
  env["TW_CONTROLLER_ENDPOINT"] = "controller.test";
  env["HTTP_PROXY"] = "http://127.0.0.1:" + std::to_string(proxyPort);
  start(env, agentPort_);
  sendUdpCapture(agentPort_, "proxy-1");
  ASSERT_TRUE(ext_->waitForOutput("[Tarnwick] failed to send event to controller: all attempts failed: "))
      << ext_->output();

  // tinyproxy hands requests for .test hosts to the stand-in, as to an upstream proxy.
  std::string conf = dir.file("tinyproxy.conf");
  std::ofstream(conf) << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                      << "LogLevel Info\nMaxClients 20\nUpstream http 127.0.0.1:" << controller_.port()
                      << " \".test\"\n";
  testkit::Daemon proxy({"tinyproxy", "-d", "-c", conf});
  ASSERT_TRUE(testkit::waitForTcpPort(proxyPort, 5s)) << proxy.output();
  EXPECT_TRUE(waitDelivered(controller_, "proxy-1")) << ext_->output();
  sendUdpCapture(agentPort_, "proxy-2");
  EXPECT_TRUE(waitDelivered(controller_, "proxy-2")) << ext_->output();
  shutdownOk();

  auto batches = controller_.requests("/mergedlog");
  ASSERT_FALSE(batches.empty());
  EXPECT_NE(batches.back().header("Via").find("tinyproxy"), std::string::npos);
  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << ext_->output();
  expectFailedSendsAddUp(c, *ext_);
  EXPECT_EQ(c.at("QueuedEvents"), 2u);
}

// A controller that never answers cannot hold the extension past its shutdown deadline; what
// it could not deliver is counted in one Warn line.
TEST_F(ControllerFault, HangingControllerDoesNotDelayShutdown) {
  controller_.setReply("/mergedlog", hangingReply());
  start(baseEnv(api_, controller_.port(), agentPort_), agentPort_);
  sendUdpCapture(agentPort_, "hang-1");
  ASSERT_TRUE(controller_.waitForRequests("/mergedlog", 1, 10s));
  sendUdpCapture(agentPort_, "hang-2");  // queued behind the hanging send
  sendUdpCapture(agentPort_, "hang-3");
  std::this_thread::sleep_for(300ms);
  auto asked = std::chrono::steady_clock::now();
  api_.pushShutdown();  // deadline two seconds from now
  auto status = ext_->child().wait(5s);
  ASSERT_TRUE(status.has_value()) << ext_->output();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  EXPECT_NE(ext_->output().find("Shutdown event received\n"), std::string::npos);
  // The one in flight got no answer and two never left the queue: one line says so.
  EXPECT_EQ(ext_->occurrences("[Tarnwick] Shutdown deadline reached: 3 captures left undelivered\n"), 1u)
      << ext_->output();
  controller_.releaseHangs();
}

}  // namespace
}  // namespace faulttest
