// Fault matrix, control plane: the controller switches the logging mode and the extension
// persists it through a control plane that refuses (403), conflicts (409), finds the revision
// stale (412), fails (500), hangs, or reads the function without its variables (an
// environment error), which must never be taken for a function without variables. The new mode holds in every
// case; the failure is logged and counted, and later captures are delivered in the new mode.
#include <gtest/gtest.h>

#include "platform/json_reader.h"
#include "testkit/control_plane.h"
#include "tests/e2e/fault_harness.h"

namespace faulttest {
namespace {

testkit::ControlPlaneFailure refusal(const char* method, int status, const char* code, const char* message) {
  testkit::ControlPlaneFailure f;
  f.method = method;
  f.status = status;
  f.code = code;
  f.message = message;
  return f;
}

testkit::ControlPlaneFailure plainTextRefusal(const char* method, int status, const char* code,
                                              const char* body) {
  testkit::ControlPlaneFailure f = refusal(method, status, code, "");
  f.rawBody = body;
  return f;
}

testkit::ControlPlaneFailure environmentError(const char* code, const char* message) {
  testkit::ControlPlaneFailure f;
  f.method = "GET";
  f.environmentErrorCode = code;
  f.message = message;
  return f;
}

testkit::ControlPlaneFailure hang(const char* method, double seconds) {
  testkit::ControlPlaneFailure f;
  f.method = method;
  f.hangSeconds = seconds;
  return f;
}

struct ControlPlaneRow {
  const char* name;
  testkit::ControlPlaneFailure failure;
  std::vector<std::string> lines;  // expected in the log, in this order
  uint64_t getFailed;              // GetFunctionConfigurationFailed
  uint64_t setFailed;              // SetEnvironmentVariableFailures
  uint64_t updateFailed;           // UpdateFunctionConfigurationFailed
};

void PrintTo(const ControlPlaneRow& row, std::ostream* os) {
  *os << row.name;
}

const std::string kSetLine =
    "[Tarnwick] Set environment variable 'TW_LOGGING_MODE' for function 'test-function'\n";
const std::string kCouldNotSet =
    "[Tarnwick] Could not set environment variable TW_LOGGING_MODE with value metadata\n";

const ControlPlaneRow kRows[] = {
    {"Get403",
     refusal("GET", 403, "AccessDeniedException", "not authorized to read"),
     {"[Tarnwick] Failed to get function configuration: GetFunctionConfiguration: status 403, "
      "AccessDeniedException: not authorized to read",
      kCouldNotSet},
     1,
     1,
     0},
    {"Put409",
     refusal("PUT", 409, "ResourceConflictException", "update in progress"),
     {"[Tarnwick] Failed to update function configuration: UpdateFunctionConfiguration: status 409, "
      "ResourceConflictException: update in progress",
      "[Tarnwick] AWS Error Code: ResourceConflictException, Message: update in progress\n", kSetLine},
     0,
     0,
     1},
    {"Put412",
     refusal("PUT", 412, "PreconditionFailedException", "revision changed"),
     {"[Tarnwick] Failed to update function configuration: UpdateFunctionConfiguration: status 412, "
      "PreconditionFailedException: revision changed",
      "[Tarnwick] AWS Error Code: PreconditionFailedException, Message: revision changed\n", kSetLine},
     0,
     0,
     1},
    {"Put500NotJson",
     plainTextRefusal("PUT", 500, "ServiceException", "upstream exploded"),
     {"[Tarnwick] AWS Error Code: ServiceException, Message: upstream exploded\n", kSetLine},
     0,
     0,
     1},
    {"Get500",
     refusal("GET", 500, "ServiceException", "try later"),
     {"[Tarnwick] Failed to get function configuration: GetFunctionConfiguration: status 500, "
      "ServiceException: try later",
      kCouldNotSet},
     1,
     1,
     0},
    // The read succeeds but gives no variables: writing ours alone would wipe the others.
    {"GetEnvironmentError",
     environmentError("KMSAccessDeniedException", "Lambda was unable to decrypt the environment variables"),
     {"[Tarnwick] Failed to get function configuration: the function's environment variables could not be "
      "read: KMSAccessDeniedException: Lambda was unable to decrypt the environment variables\n",
      kCouldNotSet},
     1,
     1,
     0},
    // Longer than the client's 10 s request limit: the read gives up; the drain never waited.
    {"GetHangs",
     hang("GET", 15),
     {"[Tarnwick] Failed to get function configuration: GetFunctionConfiguration: ", kCouldNotSet},
     1,
     1,
     0},
    // The update runs in the background: delivery does not wait for it.
    {"PutHangs",
     hang("PUT", 15),
     {"[Tarnwick] Failed to update function configuration: ", kSetLine},
     0,
     0,
     1},
};

class ControlPlaneFault : public FaultTest, public ::testing::WithParamInterface<ControlPlaneRow> {
 protected:
  testkit::ControllerStub controller_;
  testkit::ControlPlaneStub plane_;
  int agentPort_ = freeUdpPort();

  Env env() {
    Env e = baseEnv(api_, controller_.port(), agentPort_);
    for (const auto& [name, value] : plane_.clientEnvironment())
      if (value) e[name] = *value;
    return e;
  }
};

TEST_P(ControlPlaneFault, ModeHoldsAndFailureIsCounted) {
  const ControlPlaneRow& row = GetParam();
  ASSERT_TRUE(plane_.running());
  ASSERT_TRUE(plane_.setConfiguration(std::map<std::string, std::string>{{"A", "1"}}));
  start(env(), agentPort_);
  // Start-up has read the configuration once (the layer lookup); the failure is for the next call.
  ASSERT_TRUE(controller_.waitForRequests("/tarnwick/heartbeat", 1, 10s));
  ASSERT_TRUE(plane_.failNext(row.failure));

  controller_.pushReply("/mergedlog", reply(200, {{"X-Tw-Logging-Level", "metadata"}}));
  sendUdpCapture(agentPort_, "mode-1");
  ASSERT_TRUE(waitDelivered(controller_, "mode-1")) << ext_->output();
  // The stand-in has the request before the extension reads its reply: a capture mapped
  // before that still takes the old mode, as requests may be out side by side.
  ASSERT_TRUE(ext_->waitForOutput("[Tarnwick] New logging mode received: metadata", 5s)) << ext_->output();
  // Persisting runs off the drain: however long the control plane takes, the next capture
  // goes out at once.
  auto sent = std::chrono::steady_clock::now();
  sendUdpCapture(agentPort_, "mode-2");
  ASSERT_TRUE(waitDelivered(controller_, "mode-2", 20s)) << ext_->output();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  ASSERT_TRUE(ext_->waitForOutput(row.lines.back(), 20s)) << ext_->output();

  std::string out = ext_->output();
  size_t at = out.find("[Tarnwick] New logging mode received: metadata\n");
  EXPECT_NE(at, std::string::npos) << out;
  for (const std::string& line : row.lines) {
    size_t next = out.find(line, at == std::string::npos ? 0 : at);
    EXPECT_NE(next, std::string::npos) << "missing, or out of order: " << line << "\n" << out;
    if (next != std::string::npos) at = next;
  }
  // The mode took effect for the next capture whatever became of persisting it.
  auto batches = controller_.requests("/mergedlog");
  EXPECT_EQ(batches.back().header("X-Tw-Sensor-Logging-Level"), "metadata");
  EXPECT_EQ(batches.back().body.find("\"body64\""), std::string::npos) << batches.back().body;

  shutdownOk();
  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << out;
  EXPECT_EQ(c.at("GetFunctionConfigurationFailed"), row.getFailed);
  EXPECT_EQ(c.at("SetEnvironmentVariableFailures"), row.setFailed);
  EXPECT_EQ(c.at("UpdateFunctionConfigurationFailed"), row.updateFailed);
  EXPECT_EQ(c.at("QueuedEvents"), 2u);
  EXPECT_EQ(c.at("ControllerTransmitFailures"), 0u);
  // Nothing was persisted; the one update tried (when the read worked) kept the other variables.
  testkit::ControlPlaneState st = plane_.state();
  ASSERT_TRUE(st.variables.has_value());
  EXPECT_EQ(st.variables->count("TW_LOGGING_MODE"), 0u);
  ASSERT_EQ(st.updates.size(), row.getFailed ? 0u : 1u);
  if (!st.updates.empty()) {
    JsonValue update = JsonValue::parse(st.updates[0], nullptr, false);
    EXPECT_EQ(update["Environment"]["Variables"], JsonValue({{"A", "1"}, {"TW_LOGGING_MODE", "metadata"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ControlPlaneFault, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A control plane that hangs during start-up holds the layer lookup until the client's limit;
// start-up does not wait for it, and captures wait for it only so long (kSensorVersionWait),
// then go with the fallback version.
TEST(ControlPlaneStartFault, HangingLookupFallsBackToDefaultVersion) {
  testkit::ExtensionsApiStub api;
  testkit::ControllerStub controller;
  testkit::ControlPlaneStub plane;
  ASSERT_TRUE(plane.running());
  ASSERT_TRUE(plane.failNext(hang("GET", 30)));
  int agentPort = freeUdpPort();
  Env env = baseEnv(api, controller.port(), agentPort);
  for (const auto& [name, value] : plane.clientEnvironment())
    if (value) env[name] = *value;
  auto started = std::chrono::steady_clock::now();
  Extension ext(env);
  ASSERT_TRUE(api.waitForPolls(1, 30s)) << ext.output();
  auto toFirstPoll = std::chrono::steady_clock::now() - started;
  RecordProperty("first_poll_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(toFirstPoll).count()));
  EXPECT_LT(toFirstPoll, 12s);
  ASSERT_TRUE(waitUdpBound(agentPort));
  sendUdpCapture(agentPort, "late-start");
  ASSERT_TRUE(waitDelivered(controller, "late-start")) << ext.output();
  EXPECT_EQ(controller.requests("/mergedlog").back().header("X-Tw-Plugin-Version"), "1.0.0");
  EXPECT_NE(ext.output().find("[TarnwickExtension] Sensor version: 1.0.0"), std::string::npos)
      << ext.output();
  api.pushShutdown();
  EXPECT_EQ(ext.child().wait(10s), 0);
  expectNoSanitizerReport(ext.output());
}

// A slow control plane does not hold start-up: the first next-event request comes while the
// layer lookup still waits for its answer, and a capture taken meanwhile waits for the lookup,
// so its request and its record both carry the layer's version.
TEST(ControlPlaneStartFault, SlowLookupLeavesStartUpAndItsVersionReachesEveryCapture) {
  testkit::ExtensionsApiStub api;
  testkit::ControllerStub controller;
  testkit::ControlPlaneStub plane;
  ASSERT_TRUE(plane.running());
  ASSERT_TRUE(plane.setConfiguration(std::nullopt,
                                     {"arn:aws:lambda:us-east-1:123456789012:layer:other:3",
                                      "arn:aws:lambda:us-east-1:123456789012:layer:tarnwick-log-server:12"}));
  ASSERT_TRUE(plane.delayAnswers(2));
  int agentPort = freeUdpPort();
  Env env = baseEnv(api, controller.port(), agentPort);
  for (const auto& [name, value] : plane.clientEnvironment())
    if (value) env[name] = *value;
  Extension ext(env);
  ASSERT_TRUE(api.waitForPolls(1, 20s)) << ext.output();
  EXPECT_EQ(ext.output().find("Sensor version:"), std::string::npos) << "start-up waited for the lookup\n"
                                                                     << ext.output();
  ASSERT_TRUE(waitUdpBound(agentPort));
  sendUdpCapture(agentPort, "while-looking-up");
  ASSERT_TRUE(waitDelivered(controller, "while-looking-up")) << ext.output();
  auto batches = controller.requests("/mergedlog");
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back().header("X-Tw-Plugin-Version"), "tarnwick-log-server:12");
  EXPECT_NE(batches.back().body.find("\"tarnwick-log-server:12\""), std::string::npos) << batches.back().body;
  EXPECT_NE(ext.output().find("[TarnwickExtension] Sensor version: tarnwick-log-server:12"),
            std::string::npos)
      << ext.output();
  api.pushShutdown();
  EXPECT_EQ(ext.child().wait(10s), 0);
  expectNoSanitizerReport(ext.output());
}

}  // namespace
}  // namespace faulttest
