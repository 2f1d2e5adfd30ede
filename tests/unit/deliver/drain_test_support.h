#pragma once
// Shared set-up for the drain tests: a sample capture, the queue the drain takes from, and a
// stand-in controller of the test's own with a sender to it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_server/deliver/drain.h"
#include "testkit/controller_stub.h"
#include "testkit/fixtures.h"
#include "tests/unit/deliver/controller_test_support.h"

namespace deliverytest {

// The request ids of the records in each event batch the controller received, in order.
inline std::vector<std::vector<std::string>> batches(const testkit::ControllerStub& stub) {
  std::vector<std::vector<std::string>> out;
  for (const auto& req : stub.requests(kEventsPath)) {
    JsonValue v = JsonValue::parse(req.body, nullptr, false);
    EXPECT_TRUE(v.is_array()) << req.body.substr(0, 300);
    std::vector<std::string> ids;
    for (const auto& r : v) ids.push_back(r["request"]["headers"]["x-request-id"].get<std::string>());
    out.push_back(ids);
  }
  return out;
}

class DrainFixture : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    auto ev = testkit::fixtureEvent("apigw_v2_post_json");
    ASSERT_TRUE(ev.ok());
    event_ = ev.value();
  }
  // The sample capture under request id `id`.
  std::unique_ptr<EventLog> capture(const std::string& id) {
    auto e = std::make_unique<EventLog>(event_);
    e->RequestId = id;
    return e;
  }

  EventLog event_;
  EventQueue queue_{16};
  testkit::ControllerStub stub_;
  ControllerClient client_{stub_.baseUrl(), false, false};
  ControllerSender sender_{client_, nullptr};
};

}  // namespace deliverytest
