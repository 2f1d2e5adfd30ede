#pragma once
// A fixture for tests against the control-plane stand-in: one stand-in per test suite (it is a
// Python process; starting one per test would cost seconds), with libcurl initialised.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "testkit/control_plane.h"

namespace testsupport {

class ControlPlaneSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_ALL);
    stub_ = new testkit::ControlPlaneStub();
  }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(stub_->running()); }

  static inline testkit::ControlPlaneStub* stub_ = nullptr;
};

}  // namespace testsupport
