// Delivery before the freeze (TW_FLUSH_AT_INVOCATION_END): the real extension under the
// lifecycle emulator holds each invocation until its capture reached the controller, ends one
// without a capture on runtimeDone, and is bounded when nothing tells it the invocation ended.

#include <gtest/gtest.h>

#include "tests/e2e/lifecycle_harness.h"

namespace {

using namespace lifecyclee2e;

Env flushOn(Env extra = {}) {
  extra["TW_FLUSH_AT_INVOCATION_END"] = "true";
  return extra;
}

TEST(FlushE2E, EachCaptureReachesTheControllerBeforeItsFreeze) {
  // A bound roomy enough for sanitizers and emulation: what is shown is that the freeze waits.
  LifecycleRun run({.env = flushOn({{"TW_FLUSH_TIMEOUT_MS", "3000"}})});
  run.start();
  EXPECT_EQ(run.emulator().registeredEvents(), (std::set<std::string>{"INVOKE", "SHUTDOWN"}));
  auto subs = run.emulator().telemetry().subscriptions();
  ASSERT_EQ(subs.size(), 1u) << run.output();
  EXPECT_EQ(subs[0].schemaVersion, "2022-12-13");
  EXPECT_EQ(subs[0].timeoutMs, 25);
  EXPECT_EQ(subs[0].types, (std::vector<std::string>{"platform"}));
  for (const char* id : {"f1", "f2", "f3"}) {
    auto inv = run.invoke({id}, 1ms);  // the handler returns 1 ms after sending: far less than a round trip
    auto arrived = run.arrivals();
    ASSERT_TRUE(arrived.count(id)) << id << " was not delivered before the freeze\n" << run.output();
    EXPECT_LE(arrived[id], inv.extensionsDone) << id;
    EXPECT_FALSE(inv.overran);
  }
  EXPECT_EQ(run.shutdown(), 0);
  EXPECT_EQ(deliveredIds(run.controller()), (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(countOf(run.output(), "ended without its capture delivered"), 0u) << run.output();
  EXPECT_EQ(countOf(run.output(), "subscription failed"), 0u) << run.output();
}

TEST(FlushE2E, AnInvocationWithoutACaptureEndsOnRuntimeDone) {
  LifecycleRun run({.env = flushOn({{"TW_FLUSH_TIMEOUT_MS", "3000"}})});
  run.start();
  auto inv = run.invoke({}, 1ms);
  // runtimeDone comes after the 25 ms buffering, then the grace: well before the 3 s bound.
  EXPECT_LT(inv.kept(), 1000ms) << run.output();
  EXPECT_FALSE(inv.overran);
  EXPECT_EQ(run.shutdown(), 0);
  EXPECT_EQ(countOf(run.output(), "ended without its capture delivered"), 0u) << run.output();
  EXPECT_EQ(countOf(run.output(), "subscription failed"), 0u) << run.output();
}

TEST(FlushE2E, WithoutTelemetryOrCaptureTheBoundEndsEachInvocationWithOneWarnLine) {
  LifecycleRun run(
      {.env = flushOn({{"TW_FLUSH_TIMEOUT_MS", "1000"}}), .emulator = {.refuseTelemetry = true}});
  run.start();
  for (int i = 0; i < 2; ++i) {
    auto inv = run.invoke({}, 1ms);
    EXPECT_FALSE(inv.overran);
    EXPECT_GE(inv.extensionsDone - inv.started, 900ms) << run.output();  // held up to the bound
    EXPECT_LT(inv.extensionsDone - inv.started, 2500ms) << run.output();
  }
  // The function still works: a capture that comes is delivered before its freeze.
  auto inv = run.invoke({"w1"}, 1ms);
  ASSERT_TRUE(run.arrivals().count("w1")) << run.output();
  EXPECT_LE(run.arrivals()["w1"], inv.extensionsDone);
  EXPECT_EQ(run.shutdown(), 0);
  EXPECT_EQ(countOf(run.output(), "ended without its capture delivered within 1000 ms"), 1u) << run.output();
  EXPECT_EQ(countOf(run.output(), "Telemetry API subscription failed"), 1u) << run.output();
}

TEST(FlushE2E, OffByDefaultRegistersForShutdownOnlyAndSubscribesToNothing) {
  LifecycleRun run;
  run.start();
  EXPECT_EQ(run.emulator().registeredEvents(), (std::set<std::string>{"SHUTDOWN"}));
  EXPECT_TRUE(run.emulator().telemetry().subscriptions().empty());
  EXPECT_EQ(run.shutdown(), 0);
}

}  // namespace
