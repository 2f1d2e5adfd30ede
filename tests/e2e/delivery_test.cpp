// The real extension delivering to the stand-in controller: record bytes, framing, the
// telemetry requests, error replies, an outage, idle connections, mode switches, shutdown.

#include <gtest/gtest.h>

#include <algorithm>

#include "log_server/control/controller_config.h"
#include "log_server/intake/event_log.h"
#include "log_server/normalise/event_processing.h"
#include "platform/gzip.h"
#include "testkit/fixtures.h"
#include "testkit/local_daemons.h"
#include "tests/e2e/delivery_harness.h"

namespace {

using namespace deliverye2e;

size_t gzipSize(const std::string& payload) {
  std::string gz;
  EXPECT_TRUE(gzipCompress(payload, gz).ok());
  return gz.size();
}

// The record the extension must send for `wire`, written by the same mapping code under
// the configuration the ExtensionRun environment gives the binary.
std::string expectedBatch(const std::string& wire) {
  testkit::useKnownConfiguration({.sensorVersion = defaultSensorVersion});
  auto event = decodeEventLog(wire);
  EXPECT_TRUE(event.ok());
  ControllerEventLog record;
  EXPECT_TRUE(processEvent(currentCaptureSettings(), event.value(), record).ok());
  std::string out;
  EXPECT_TRUE(appendControllerEventLogs(std::span<const ControllerEventLog>(&record, 1), out).ok());
  resetControllerConfigForTest();
  return out;
}

void expectFraming(const testkit::ControllerRequest& r, const char* path,
                   const std::string& mode = "default") {
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(gzipSize(r.body))) << path;
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Tw-Sensor-Hostname"), "sensor-host");
  EXPECT_EQ(r.header("X-Tw-Sensor-Instance"), "sensor-instance");
  EXPECT_EQ(r.header("X-Tw-Plugin-Version"), defaultSensorVersion);
  EXPECT_EQ(r.header("X-Tw-Sensor-Logging-Level"), mode);
  EXPECT_FALSE(r.hasHeader("Accept-Encoding"));
}

TEST(DeliveryE2E, UdpCaptureArrivesAsTheExactBytesOfItsRecord) {
  testkit::ControllerStub stub;
  ExtensionRun run("127.0.0.1", stub.port());
  run.start();
  std::string wire = testkit::sampleCapture("c1");
  ASSERT_TRUE(testkit::sendUdp("127.0.0.1", static_cast<uint16_t>(run.udpPort()), wire).ok());
  ASSERT_TRUE(stub.waitForRequests(kEvents, 1, 10s)) << run.output();
  auto got = stub.requests(kEvents);
  EXPECT_EQ(got[0].body, expectedBatch(wire));
  expectFraming(got[0], kEvents);
  EXPECT_EQ(run.shutdown(), 0);
}

TEST(DeliveryE2E, HeartbeatAtStartThenTenSecondsAfterItEndedAndAFinalReport) {
  testkit::ControllerStub stub;
  stub.pushReply(kHeartbeat, {.delay = 1500ms});  // the first heartbeat takes 1.5 s
  ExtensionRun run("127.0.0.1", stub.port());
  auto start = Clock::now();
  run.start();
  ASSERT_TRUE(stub.waitForRequests(kHeartbeat, 1, 5s));
  auto first = Clock::now();
  EXPECT_LT(first - start, 5s);
  ASSERT_TRUE(stub.waitForRequests(kHeartbeat, 2, 15s));
  auto gap = Clock::now() - first;
  EXPECT_GE(gap, 11s);  // 1.5 s answer, then the 10 s period
  EXPECT_LT(gap, 13s);
  for (const auto& b : stub.requests(kHeartbeat)) {
    EXPECT_EQ(b.body, R"({"status":"healthy"})");
    expectFraming(b, kHeartbeat);
  }
  EXPECT_EQ(run.output().find("[Tarnwick] Sending heartbeat to controller"),
            std::string::npos);  // Info level

  run.send("c1");
  ASSERT_TRUE(waitForIds(stub, 1));
  ASSERT_EQ(run.shutdown(), 0);
  auto reports = stub.requests(kStats);
  ASSERT_EQ(reports.size(), 1u) << "one final report at shutdown";
  expectFraming(reports[0], kStats);
  auto counters = lastReport(stub);
  EXPECT_EQ(counters.size(), 46u);
  EXPECT_EQ(counters["ExtensionRegisterCount"], 1u);
  EXPECT_EQ(counters["ShutdownEvents"], 1u);
  EXPECT_EQ(counters["QueuedEvents"], 1u);
  EXPECT_EQ(counters["DequeuedEvents"], 1u);
  EXPECT_EQ(counters["HeartbeatSendFailure"], 0u);
}

TEST(DeliveryE2E, AnErrorStatusIsDeliveredAndNotRetried) {
  testkit::ControllerStub stub;
  stub.setReply(kEvents, {.status = 500});
  ExtensionRun run("127.0.0.1", stub.port());
  run.start();
  run.send("c1");
  ASSERT_TRUE(waitForIds(stub, 1));
  std::this_thread::sleep_for(1500ms);  // a retry or a retained batch would show by now
  EXPECT_EQ(deliveredIds(stub), ids(1, 1));
  ASSERT_EQ(run.shutdown(), 0);
  auto counters = lastReport(stub);
  EXPECT_EQ(counters["ControllerTransmitFailures"], 0u);
  EXPECT_EQ(counters["HttpRequestSendFailures"], 0u);
}

TEST(DeliveryE2E, ControllerDownThenUpLosesNothingAndKeepsOrder) {
  int port = testkit::freeTcpPort();  // nothing listens there yet
  ExtensionRun run("127.0.0.1", port);
  run.start();
  for (int i = 1; i <= 5; ++i) {
    run.send("c" + std::to_string(i));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(run.api().waitForPolls(1, 1s));
  std::this_thread::sleep_for(300ms);
  testkit::ControllerStub stub({.port = port});
  ASSERT_TRUE(stub.running());
  ASSERT_TRUE(waitForIds(stub, 5, 10s)) << run.output();
  run.send("c6");
  ASSERT_TRUE(waitForIds(stub, 6));
  EXPECT_EQ(deliveredIds(stub), ids(1, 6));
  EXPECT_NE(run.output().find("[Tarnwick] failed to send event to controller: all attempts failed: "),
            std::string::npos);
  EXPECT_EQ(run.shutdown(), 0);
}

TEST(DeliveryE2E, AConnectionTheControllerClosedWhileIdleIsReplacedQuietly) {
  testkit::ControllerStub stub({.keepAliveTimeoutSec = 1});
  ExtensionRun run("127.0.0.1", stub.port());
  run.start();
  run.send("c1");
  ASSERT_TRUE(waitForIds(stub, 1));
  std::this_thread::sleep_for(2500ms);  // the stand-in closes the idle connection after 1 s
  run.send("c2");
  ASSERT_TRUE(waitForIds(stub, 2));
  auto events = stub.requests(kEvents);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].remotePort, events[1].remotePort);
  ASSERT_EQ(run.shutdown(), 0);
  auto counters = lastReport(stub);
  EXPECT_EQ(counters["HttpRequestSendFailures"], 0u);
  EXPECT_EQ(counters["ControllerTransmitFailures"], 0u);
}

TEST(DeliveryE2E, ALoggingModeReplySwitchesTheNextRecord) {
  testkit::ControllerStub stub;
  stub.pushReply(kEvents, {.headers = {{"X-Tw-Logging-Level", "metadata"}}});
  ExtensionRun run("127.0.0.1", stub.port());
  run.start();
  run.send("c1");
  ASSERT_TRUE(waitForIds(stub, 1));
  // The stand-in has the request before the extension reads the reply that names the mode.
  ASSERT_TRUE(run.waitForOutput("[Tarnwick] New logging mode received: metadata")) << run.output();
  run.send("c2");
  ASSERT_TRUE(waitForIds(stub, 2));
  auto recs = records(stub);
  EXPECT_TRUE(recs[0]["request"].contains("body64"));
  EXPECT_FALSE(recs[1]["request"].contains("body64"));  // metadata: no bodies
  auto events = stub.requests(kEvents);
  EXPECT_EQ(events[0].header("X-Tw-Sensor-Logging-Level"), "default");
  EXPECT_EQ(events[1].header("X-Tw-Sensor-Logging-Level"), "metadata");
  EXPECT_EQ(run.shutdown(), 0);
}

TEST(DeliveryE2E, ShutdownDeliversWhatIsStillQueued) {
  testkit::ControllerStub stub;
  stub.setReply(kEvents, {.delay = 400ms});
  ExtensionRun run("127.0.0.1", stub.port());
  run.start();
  run.send("c1");
  ASSERT_TRUE(stub.waitForRequests(kEvents, 1, 5s));
  for (int i = 2; i <= 6; ++i) run.send("c" + std::to_string(i));  // queued while the drain is busy
  std::chrono::milliseconds took{};
  EXPECT_EQ(run.shutdown(3000ms, &took), 0);
  EXPECT_LT(took, 2000ms);
  // Each once; captures queued one by one may leave in overlapping requests, in any order.
  auto delivered = deliveredIds(stub);
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, ids(1, 6));
  auto counters = lastReport(stub);
  EXPECT_EQ(counters["DequeuedEvents"], 6u);
  EXPECT_EQ(counters["ShutdownEvents"], 1u);
}

TEST(DeliveryE2E, ALongBacklogStillLeavesTimeForTheFinalReport) {
  testkit::ControllerStub stub;
  stub.setReply(kEvents, {.delay = 300ms});  // every batch is slow; thousands wait
  ExtensionRun run("127.0.0.1", stub.port());
  run.start();
  for (int i = 1; i <= 3000; ++i) run.send("c" + std::to_string(i), 1024);
  ASSERT_TRUE(stub.waitForRequests(kEvents, 1, 5s));
  std::chrono::milliseconds took{};
  EXPECT_EQ(run.shutdown(5000ms, &took), 0);
  EXPECT_LT(took, 2300ms);  // at most 1.8 s after the event
  EXPECT_EQ(stub.requests(kStats).size(), 1u) << run.output();
  EXPECT_LT(deliveredIds(stub).size(), 3000u);  // the backlog could not all go
  // Oldest first (a datagram may be lost on the way in). Up to three requests are out at once
  // and reach the controller in any order: in the order of their first record, the records
  // read oldest first.
  std::vector<std::vector<int>> requests;
  for (const auto& r : stub.requests(kEvents)) {
    std::vector<int> n;
    for (auto& rec : JsonValue::parse(r.body, nullptr, false))
      n.push_back(std::stoi(rec["request"]["headers"]["x-request-id"].get<std::string>().substr(1)));
    if (!n.empty()) requests.push_back(n);
  }
  std::sort(requests.begin(), requests.end());
  std::vector<int> joined;
  for (const auto& r : requests) joined.insert(joined.end(), r.begin(), r.end());
  for (size_t i = 1; i < joined.size(); ++i) EXPECT_LT(joined[i - 1], joined[i]) << i;
}

TEST(DeliveryE2E, AHangingControllerCannotHoldTheExitPastTheDeadline) {
  testkit::ControllerStub stub;
  stub.setReply("", {.hang = true});
  ExtensionRun run("127.0.0.1", stub.port());
  run.start();
  for (int i = 1; i <= 3; ++i) run.send("c" + std::to_string(i));
  ASSERT_TRUE(stub.waitForRequests(kEvents, 1, 5s));
  std::chrono::milliseconds took{};
  EXPECT_EQ(run.shutdown(1000ms, &took), 0) << run.output();
  EXPECT_LT(took, 1500ms);  // the deadline (less 200 ms), plus noticing the exit
  EXPECT_NE(run.output().find("Shutdown event received"), std::string::npos);
}

TEST(DeliveryE2E, WithoutAControllerNothingIsSent) {
  testkit::ControllerStub stub;
  ExtensionRun run("127.0.0.1", stub.port(), {{"TW_CONTROLLER_ENDPOINT", kUnset}});
  run.start();
  for (int i = 1; i <= 3; ++i) run.send("c" + std::to_string(i));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.shutdown(), 0);
  EXPECT_EQ(stub.arrivals(), 0u);
}

}  // namespace
