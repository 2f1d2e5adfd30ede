// The heartbeat and the statistics report, sent as start-up wires them.

#include "log_server/telemetry/heartbeat.h"

#include <gtest/gtest.h>

#include "log_server/telemetry/stats.h"
#include "testkit/controller_stub.h"
#include "tests/unit/deliver/controller_test_support.h"
#include "tests/unit/test_support.h"

namespace {

using deliverytest::DeliveryTest;
using deliverytest::globalController;
using deliverytest::globalReportSender;

class HeartbeatTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    globalController().clear();
    globalController().setReply("", {});
  }
};

TEST_F(HeartbeatTest, HeartbeatIsTheFixedMessageAndAnyStatusCountsAsSent) {
  testkit::ControllerStub& stub = globalController();
  stub.setReply("", {.status = 404});
  sendHeartbeat(globalReportSender());
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/tarnwick/heartbeat/v1?sensor=lambda_wrapper");
  EXPECT_EQ(got[0].body, R"({"status":"healthy"})");
  EXPECT_EQ(got[0].header("Content-Encoding"), "gzip");
  EXPECT_EQ(extensionStats.HeartbeatSendFailure.load(), 0u);
}

TEST_F(HeartbeatTest, UnreachableControllerCountsAFailedHeartbeat) {
  testsupport::LogCapture log(WarnLevel);
  testkit::ControllerStub& stub = globalController();
  stub.stop();
  sendHeartbeat(globalReportSender());
  ASSERT_TRUE(stub.start());
  EXPECT_EQ(extensionStats.HeartbeatSendFailure.load(), 1u);
  EXPECT_NE(log.text().find("[Tarnwick] Failed to send heartbeat to controller: all attempts failed: "),
            std::string::npos);
}

}  // namespace
