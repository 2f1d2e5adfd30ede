// The framing every controller request shares (sendToController), and the sender that hands
// a 200 reply's headers to the logging mode.

#include "log_server/deliver/controller_send.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "log_server/control/logging_mode.h"
#include "platform/gzip.h"
#include "testkit/controller_stub.h"
#include "testkit/local_daemons.h"
#include "testkit/raw_server.h"
#include "tests/unit/deliver/controller_test_support.h"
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

class ControllerSendTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    globalController().clear();
    globalController().setReply("", {});
  }
};

TEST_F(ControllerSendTest, EveryRequestIsFramedTheSameWay) {
  testkit::ControllerStub stub;
  ControllerClient client(stub.baseUrl(), false, false);
  struct Case {
    LoggingModeType mode;
    const char* name;
  } cases[] = {{DefaultMode, "default"},
               {MetadataMode, "metadata"},
               {MinimumMode, "minimum"},
               {NoLoggingMode, "nologging"},
               {static_cast<LoggingModeType>(7), "default"}};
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

TEST_F(ControllerSendTest, AnEmptySettingIsSentAsAnEmptyHeader) {
  // cpp-httplib drops empty header lines, so this looks at the raw request head.
  HeadRecorder raw;
  ControllerClient client("http://127.0.0.1:" + std::to_string(raw.port()), false, false);
  ASSERT_TRUE(sendToController(client, "[]", "POST", kEventsPath).ok());
  std::string head = raw.head();
  EXPECT_NE(head.find("\r\nX-Tw-Sensor-Instance:\r\n"), std::string::npos) << head;
}

TEST_F(ControllerSendTest, OnlyA200ReplyCanChangeTheLoggingMode) {
  auto env = noControlPlane();
  testsupport::LogCapture log(WarnLevel);
  testkit::ControllerStub stub;
  ControllerClient client(stub.baseUrl(), false, false);
  ControllerSender sender(client, processControllerResponse);
  stub.setReply("", {.status = 500, .headers = {{"X-Tw-Logging-Level", "minimum"}}});
  ASSERT_TRUE(sender.send("[]", kEventsPath).ok());
  EXPECT_EQ(controllerConfig.loggingMode(), DefaultMode);
  stub.setReply("", {.status = 200, .headers = {{"X-Tw-Logging-Level", "metadata"}}});
  ASSERT_TRUE(sender.send("[]", kEventsPath).ok());
  EXPECT_EQ(controllerConfig.loggingMode(), MetadataMode);
  ASSERT_TRUE(sender.send("[]", kEventsPath).ok());
  EXPECT_EQ(stub.requests().back().header("X-Tw-Sensor-Logging-Level"), "metadata");
  EXPECT_TRUE(waitForEnvironmentUpdates(std::chrono::seconds(15)));  // saved while the environment holds
}

TEST_F(ControllerSendTest, NoReplyIsOneTransmitFailure) {
  testsupport::LogCapture log(WarnLevel);
  ControllerClient client("http://127.0.0.1:" + std::to_string(testkit::freeTcpPort()), false, false);
  auto s = sendToController(client, "[]", "POST", kEventsPath);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message.rfind("all attempts failed: error sending request: ", 0), 0u)
      << s.error().message;
  EXPECT_EQ(extensionStats.ControllerTransmitFailures.load(), 1u);
  EXPECT_EQ(extensionStats.HttpRequestSendFailures.load(), 3u);
  EXPECT_NE(log.text().find("[Tarnwick] Failed to send the log to controller\n"), std::string::npos);
}

// Status and headers decide: a reply whose body breaks off, runs long or stalls is a delivery
// (no retry, no failure counted), its mode header applied, and the body given up at once.
TEST_F(ControllerSendTest, AReplyBodyThatBreaksOffOrNeverEndsIsStillADelivery) {
  struct Row {
    const char* name;
    std::string reply;
    std::chrono::milliseconds holdOpen;
    const char* reason;
  } rows[] = {
      {"breaks off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Tw-Logging-Level: minimum\r\n\r\nshort",
       std::chrono::milliseconds(0), ""},
      {"stalls", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Tw-Logging-Level: minimum\r\n\r\nshort",
       std::chrono::milliseconds(20000), "reply body not complete 2000 ms after the headers"},
      {"too long",
       "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\nX-Tw-Logging-Level: minimum\r\n\r\n" +
           std::string(200000, 'x'),
       std::chrono::milliseconds(20000), "reply body longer than 65536 bytes"},
  };
  auto env = noControlPlane();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clearStats();
    controllerConfig.setLoggingMode(DefaultMode);
    testsupport::LogCapture log(WarnLevel);
    testkit::RawServer raw(row.reply, row.holdOpen);
    ControllerClient client("http://" + raw.endpoint(), false, false);
    auto began = std::chrono::steady_clock::now();
    Status s = ControllerSender(client, processControllerResponse).send("[]", kEventsPath);
    EXPECT_TRUE(s.ok()) << s.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(controllerConfig.loggingMode(), MinimumMode);
    EXPECT_EQ(raw.connections(), 1);  // a reply came: no retry
    EXPECT_EQ(extensionStats.ControllerTransmitFailures.load(), 0u);
    EXPECT_EQ(extensionStats.HttpRequestSendFailures.load(), 0u);
    std::string warn =
        std::string("[Tarnwick] Reply body from controller not read to its end: ") + row.reason;
    EXPECT_NE(log.text().find(warn), std::string::npos) << log.text();
    EXPECT_TRUE(waitForEnvironmentUpdates(std::chrono::seconds(15)));  // no save outlives the row
  }
}

}  // namespace
