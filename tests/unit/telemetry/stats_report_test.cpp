// The heartbeat and the statistics report, sent as start-up wires them.

#include "log_server/telemetry/stats_report.h"

#include <gtest/gtest.h>

#include "log_server/telemetry/stats.h"
#include "testkit/controller_stub.h"
#include "tests/unit/deliver/controller_test_support.h"
#include "tests/unit/test_support.h"

namespace {

using deliverytest::DeliveryTest;
using deliverytest::globalController;
using deliverytest::globalReportSender;

class StatsReportTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    globalController().clear();
    globalController().setReply("", {});
  }
};

TEST_F(StatsReportTest, StatsTickReportsThePeriodThenClears) {
  testkit::ControllerStub& stub = globalController();
  stub.setReply("", {.status = 500});
  incrementStats(extensionStats.QueuedEvents);
  incrementStats(extensionStats.QueuedEvents);
  std::string expected = statsToJson(snapshotStats());
  statsTick(globalReportSender());
  auto got = stub.requests(kStatsPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/nginxstats?sensor=lambda_wrapper");
  EXPECT_EQ(got[0].body, expected);
  EXPECT_NE(expected.find("\"QueuedEvents\":2,"), std::string::npos);
  EXPECT_EQ(statsToJson(snapshotStats()), statsToJson(StatsSnapshot{}));  // a 500 is sent: all cleared
}

TEST_F(StatsReportTest, AFailedReportIsCountedThenClearedWithItsPeriod) {
  testsupport::LogCapture log(WarnLevel);
  testkit::ControllerStub& stub = globalController();
  stub.stop();
  incrementStats(extensionStats.QueuedEvents);
  statsTick(globalReportSender());
  EXPECT_NE(log.text().find("[Tarnwick] failed to send stats to controller: all attempts failed: "),
            std::string::npos);
  ASSERT_TRUE(stub.start());
  statsTick(globalReportSender());
  auto got = stub.requests(kStatsPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("\"QueuedEvents\":0,"), std::string::npos);
  EXPECT_NE(got[0].body.find("\"StatsSendFailures\":0,"), std::string::npos);
  EXPECT_NE(got[0].body.find("\"ControllerTransmitFailures\":0,"), std::string::npos);
}

}  // namespace
