#pragma once
// Shared set-up for the controller delivery tests: one stand-in controller behind the
// process-wide clientController (NewClient builds it once per process), and clean state.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "log_server/connection.h"
#include "log_server/log_handler/controller_config.h"
#include "log_server/stats.h"
#include "testkit/controller_stub.h"
#include "testkit/fixtures.h"

namespace deliverytest {

// The stand-in that clientController talks to, for the life of the test binary.
inline testkit::ControllerStub& globalController() {
  static std::unique_ptr<testkit::ControllerStub> stub = [] {
    auto s =
        std::make_unique<testkit::ControllerStub>(testkit::ControllerStubOptions{.keepAliveTimeoutSec = 1});
    ControllerClient* client = NewClient(s->baseUrl(), false, false);
    EXPECT_EQ(client->baseURL(), s->baseUrl()) << "clientController was built elsewhere first";
    return s;
  }();
  return *stub;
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
