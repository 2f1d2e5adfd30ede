#include "log_server/control/sensor_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "log_server/control/controller_config.h"
#include "log_server/control/layer_version.h"
#include "tests/unit/control/control_plane_support.h"
#include "tests/unit/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

size_t occurrences(LogCapture& log, std::string_view what) {
  std::string text = log.text();
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SensorVersionTest : public ::testing::Test {
 protected:
  void TearDown() override { resetSensorVersionForTest(); }
};

TEST_F(SensorVersionTest, WithoutALookupReadersTakeTheVersionSet) {
  controllerConfig.SensorVersion = "2.4.1";
  EXPECT_EQ(sensorVersion(), "2.4.1");
}

// Readers on other threads wait for the lookup and all see its value, logged once.
TEST_F(SensorVersionTest, ReadersWaitForTheLookupAndTakeItsValue) {
  LogCapture log(InfoLevel);
  uint64_t ticket = beginSensorVersionLookup(10s);
  auto a = std::async(std::launch::async, [] { return sensorVersion(); });
  auto b = std::async(std::launch::async, [] { return sensorVersion(); });
  EXPECT_EQ(a.wait_for(100ms), std::future_status::timeout);  // still waiting
  publishSensorVersion(ticket, "tarnwick-log-server:7");
  EXPECT_EQ(a.get(), "tarnwick-log-server:7");
  EXPECT_EQ(b.get(), "tarnwick-log-server:7");
  EXPECT_EQ(occurrences(log, "[TarnwickExtension] Sensor version: tarnwick-log-server:7"), 1u) << log.text();
}

TEST_F(SensorVersionTest, NothingFoundGivesTheDefault) {
  publishSensorVersion(beginSensorVersionLookup(10s), "");
  EXPECT_EQ(sensorVersion(), defaultSensorVersion);
}

// When the wait runs out, readers take the default, and it stays: a record and the request that
// carries it must not name two versions.
TEST_F(SensorVersionTest, AWaitThatRunsOutKeepsTheDefault) {
  LogCapture log(InfoLevel);
  uint64_t ticket = beginSensorVersionLookup(200ms);
  EXPECT_EQ(sensorVersion(), defaultSensorVersion);
  publishSensorVersion(ticket, "tarnwick-log-server:7");
  EXPECT_EQ(sensorVersion(), defaultSensorVersion);
  EXPECT_EQ(occurrences(log, "Layer lookup still running after 200 ms"), 1u) << log.text();
  EXPECT_EQ(occurrences(log, "found \"tarnwick-log-server:7\", keeping sensor version 1.0.0"), 1u)
      << log.text();
}

class SensorVersionLookupTest : public testsupport::ControlPlaneSuite {
 protected:
  void TearDown() override {
    ASSERT_TRUE(stub_->delayAnswers(0));
    resetControllerConfigForTest();
    LambdaFunctionName.clear();
  }
};

// Start-up's lookup returns at once; the version arrives when the control plane answers.
TEST_F(SensorVersionLookupTest, StartReturnsBeforeTheLookupEndsAndReadersGetItsValue) {
  ASSERT_TRUE(stub_->setConfiguration(
      std::nullopt, {"arn:aws:lambda:us-east-1:123456789012:layer:tarnwick-log-server:12"}));
  ASSERT_TRUE(stub_->delayAnswers(1.5));
  LogCapture log(InfoLevel);
  LambdaFunctionName = stub_->identity().functionName;
  {
    testsupport::ScopedEnv env(stub_->clientEnvironment());
    startSensorVersionLookup()();
  }
  EXPECT_EQ(occurrences(log, "Sensor version:"), 0u) << "the lookup ended before start returned";
  EXPECT_EQ(sensorVersion(), "tarnwick-log-server:12");
}

// The call to the control plane waits for start-up's step (its first next-event request), while
// readers already wait for the version it will find.
TEST_F(SensorVersionLookupTest, TheCallWaitsForStartUpsStep) {
  ASSERT_TRUE(stub_->setConfiguration(
      std::nullopt, {"arn:aws:lambda:us-east-1:123456789012:layer:tarnwick-log-server:12"}));
  LambdaFunctionName = stub_->identity().functionName;
  const int before = stub_->state().requests;
  std::function<void()> go;
  {
    testsupport::ScopedEnv env(stub_->clientEnvironment());
    go = startSensorVersionLookup();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stub_->state().requests, before) << "the lookup went out before start-up's step";
  go();
  EXPECT_EQ(sensorVersion(), "tarnwick-log-server:12");
}

// Without credentials there is nothing to look up: the default at once, no thread, no wait.
TEST_F(SensorVersionLookupTest, NoCredentialsGiveTheDefaultAtOnce) {
  LambdaFunctionName = "orders-fn";
  auto env = stub_->clientEnvironment();
  env["AWS_ACCESS_KEY_ID"] = std::nullopt;
  const int before = stub_->state().requests;
  {
    testsupport::ScopedEnv scoped(env);
    startSensorVersionLookup()();
  }
  EXPECT_EQ(controllerConfig.SensorVersion, defaultSensorVersion);  // set before start returned
  EXPECT_EQ(stub_->state().requests, before);
}

}  // namespace
