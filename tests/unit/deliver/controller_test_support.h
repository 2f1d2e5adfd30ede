#pragma once
// Shared set-up for the controller delivery tests: one stand-in controller for the life of the
// test binary with a client and a sender to it, and clean state.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "log_server/control/controller_config.h"
#include "log_server/control/logging_mode.h"
#include "log_server/deliver/controller_client.h"
#include "log_server/deliver/controller_send.h"
#include "log_server/telemetry/report_sender.h"
#include "log_server/telemetry/stats.h"
#include "testkit/controller_stub.h"
#include "testkit/fixtures.h"

namespace deliverytest {

// The stand-in that globalSender() talks to, for the life of the test binary.
inline testkit::ControllerStub& globalController() {
  static testkit::ControllerStub* stub = new testkit::ControllerStub({.keepAliveTimeoutSec = 1});
  return *stub;
}

// Sends to globalController() as start-up wires it: a 200 reply's headers go to the logging mode.
inline ControllerSender& globalSender() {
  static ControllerClient* client = new ControllerClient(globalController().baseUrl(), false, false);
  static ControllerSender* sender = new ControllerSender(*client, processControllerResponse);
  return *sender;
}

// globalSender() as the periodic reports take it.
inline ReportSender globalReportSender() {
  return [](std::string_view payload, std::string_view path, std::optional<Deadline> parent) {
    return globalSender().send(payload, path, parent);
  };
}

// A known controller configuration and zeroed counters; restored afterwards.
class DeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  void SetUp() override {
    testkit::useKnownConfiguration({.sensorInstanceName = "", .functionName = ""});
    clearStats();
  }
  void TearDown() override {
    resetControllerConfigForTest();
    clearStats();
  }
};

}  // namespace deliverytest
