// The framing every controller request shares (sendToController), and the heartbeat and
// statistics report sent through the process-wide client.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "log_server/heartbeat.h"
#include "log_server/log_handler/delivery.h"
#include "log_server/stats_report.h"
#include "platform/gzip.h"
#include "testkit/controller_stub.h"
#include "testkit/local_daemons.h"
#include "testkit/raw_server.h"
#include "tests/unit/controller_test_support.h"
#include "tests/unit/test_support.h"

namespace {

using namespace std::chrono_literals;
using deliverytest::DeliveryTest;
using deliverytest::globalController;

size_t gzipSize(std::string_view payload) {
  std::string gz;
  EXPECT_TRUE(gzipCompress(payload, gz).ok());
  return gz.size();
}

// No control-plane call may leave the machine when a reply changes the mode.
testsupport::ScopedEnv noControlPlane() {
  return testsupport::ScopedEnv({{"AWS_REGION", std::nullopt}, {"AWS_DEFAULT_REGION", std::nullopt}});
}

// Answers one request with an empty 200 and keeps its head as received.
class HeadRecorder {
 public:
  HeadRecorder() {
    fd_ = testsupport::listenOnLoopback(4, port_);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~HeadRecorder() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string head() {
    if (thread_.joinable()) thread_.join();
    return head_.substr(0, head_.find("\r\n\r\n") + 2);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

class TelemetryTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    globalController().clear();
    globalController().setReply("", {});
  }
};

TEST_F(TelemetryTest, EveryRequestIsFramedTheSameWay) {
  testkit::ControllerStub stub;
  ControllerClient client(stub.baseUrl(), false, false);
  struct Case {
    LoggingModeType mode;
    const char* name;
  } cases[] = {{DefaultMode, "default"},
               {MetadataMode, "metadata"},
               {MinimumMode, "minimum"},
               {NoLoggingMode, "nologging"},
               {7, "default"}};
  const std::string payload = R"([{"request":{"headers":{"host":"a<b>&c"}},"tries":[]}])";
  for (const auto& c : cases) {
    stub.clear();
    controllerConfig.setLoggingMode(c.mode);
    ASSERT_TRUE(sendToController(client, payload, "POST", kEventsPath).ok());
    auto got = stub.requests();
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/mergedlog?sensor=lambda_wrapper");
    EXPECT_EQ(r.body, payload);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(gzipSize(payload)));
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Tw-Sensor-Hostname"), "sensor-host");
    EXPECT_EQ(r.header("X-Tw-Plugin-Version"), "2.4.1");
    EXPECT_EQ(r.header("X-Tw-Sensor-Logging-Level"), c.name);
    EXPECT_FALSE(r.hasHeader("Accept-Encoding"));
    EXPECT_FALSE(r.hasHeader("Expect"));
  }
}

TEST_F(TelemetryTest, AnEmptySettingIsSentAsAnEmptyHeader) {
  // cpp-httplib drops empty header lines, so this looks at the raw request head.
  HeadRecorder raw;
  ControllerClient client("http://127.0.0.1:" + std::to_string(raw.port()), false, false);
  ASSERT_TRUE(sendToController(client, "[]", "POST", kEventsPath).ok());
  std::string head = raw.head();
  EXPECT_NE(head.find("\r\nX-Tw-Sensor-Instance:\r\n"), std::string::npos) << head;
}

TEST_F(TelemetryTest, OnlyA200ReplyCanChangeTheLoggingMode) {
  auto env = noControlPlane();
  testsupport::LogCapture log(WarnLevel);
  testkit::ControllerStub stub;
  ControllerClient client(stub.baseUrl(), false, false);
  stub.setReply("", {.status = 500, .headers = {{"X-Tw-Logging-Level", "minimum"}}});
  ASSERT_TRUE(sendToController(client, "[]", "POST", kEventsPath).ok());
  EXPECT_EQ(controllerConfig.loggingMode(), DefaultMode);
  stub.setReply("", {.status = 200, .headers = {{"X-Tw-Logging-Level", "metadata"}}});
  ASSERT_TRUE(sendToController(client, "[]", "POST", kEventsPath).ok());
  EXPECT_EQ(controllerConfig.loggingMode(), MetadataMode);
  ASSERT_TRUE(sendToController(client, "[]", "POST", kEventsPath).ok());
  EXPECT_EQ(stub.requests().back().header("X-Tw-Sensor-Logging-Level"), "metadata");
}

TEST_F(TelemetryTest, NoReplyIsOneTransmitFailure) {
  testsupport::LogCapture log(WarnLevel);
  ControllerClient client("http://127.0.0.1:" + std::to_string(testkit::freeTcpPort()), false, false);
  Status s = sendToController(client, "[]", "POST", kEventsPath);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message.rfind("all attempts failed: error sending request: ", 0), 0u)
      << s.error().message;
  EXPECT_EQ(extensionStats.ControllerTransmitFailures.load(), 1u);
  EXPECT_EQ(extensionStats.HttpRequestSendFailures.load(), 3u);
  EXPECT_NE(log.text().find("[Tarnwick] Failed to send the log to controller\n"), std::string::npos);
}

TEST_F(TelemetryTest, ABodyThatBreaksOffIsAnErrorAfterTheModeHeaderWasApplied) {
  auto env = noControlPlane();
  testsupport::LogCapture log(WarnLevel);
  testkit::RawServer raw(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Tw-Logging-Level: minimum\r\n\r\nshort");
  ControllerClient client("http://" + raw.endpoint(), false, false);
  Status s = sendToController(client, "[]", "POST", kEventsPath);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message.rfind("error reading response body: ", 0), 0u) << s.error().message;
  ASSERT_TRUE(s.error().cause);
  EXPECT_EQ(s.error().cause->code, kHttpBodyReadFailed);
  EXPECT_EQ(controllerConfig.loggingMode(), MinimumMode);
  EXPECT_EQ(raw.connections(), 1);  // a reply came: no retry
  EXPECT_EQ(extensionStats.ControllerTransmitFailures.load(), 0u);
}

TEST_F(TelemetryTest, HeartbeatIsTheFixedMessageAndAnyStatusCountsAsSent) {
  testkit::ControllerStub& stub = globalController();
  stub.setReply("", {.status = 404});
  sendHeartbeat();
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/tarnwick/heartbeat/v1?sensor=lambda_wrapper");
  EXPECT_EQ(got[0].body, R"({"status":"healthy"})");
  EXPECT_EQ(got[0].header("Content-Encoding"), "gzip");
  EXPECT_EQ(extensionStats.HeartbeatSendFailure.load(), 0u);
}

TEST_F(TelemetryTest, UnreachableControllerCountsAFailedHeartbeat) {
  testsupport::LogCapture log(WarnLevel);
  testkit::ControllerStub& stub = globalController();
  stub.stop();
  sendHeartbeat();
  ASSERT_TRUE(stub.start());
  EXPECT_EQ(extensionStats.HeartbeatSendFailure.load(), 1u);
  EXPECT_NE(log.text().find("[Tarnwick] Failed to send heartbeat to controller: all attempts failed: "),
            std::string::npos);
}

TEST_F(TelemetryTest, StatsTickReportsThePeriodThenClears) {
  testkit::ControllerStub& stub = globalController();
  stub.setReply("", {.status = 500});
  incrementStats(extensionStats.QueuedEvents);
  incrementStats(extensionStats.QueuedEvents);
  std::string expected = statsToJson(snapshotStats());
  statsTick();
  auto got = stub.requests(kStatsPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/nginxstats?sensor=lambda_wrapper");
  EXPECT_EQ(got[0].body, expected);
  EXPECT_NE(expected.find("\"QueuedEvents\":2,"), std::string::npos);
  EXPECT_EQ(statsToJson(snapshotStats()), statsToJson(StatsSnapshot{}));  // a 500 is sent: all cleared
}

TEST_F(TelemetryTest, AFailedReportIsCountedThenClearedWithItsPeriod) {
  testsupport::LogCapture log(WarnLevel);
  testkit::ControllerStub& stub = globalController();
  stub.stop();
  incrementStats(extensionStats.QueuedEvents);
  statsTick();
  EXPECT_NE(log.text().find("[Tarnwick] failed to send stats to controller: all attempts failed: "),
            std::string::npos);
  ASSERT_TRUE(stub.start());
  statsTick();
  auto got = stub.requests(kStatsPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("\"QueuedEvents\":0,"), std::string::npos);
  EXPECT_NE(got[0].body.find("\"StatsSendFailures\":0,"), std::string::npos);
  EXPECT_NE(got[0].body.find("\"ControllerTransmitFailures\":0,"), std::string::npos);
}

}  // namespace
