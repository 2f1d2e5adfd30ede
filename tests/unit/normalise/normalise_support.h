#pragma once
// A test fixture for the normalisation tests: a known configuration, a fixed clock, clean
// counters and a captured log; restores the process-wide state afterwards.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "log_server/control/controller_config.h"
#include "log_server/normalise/capture_settings.h"
#include "log_server/normalise/controller_record.h"
#include "log_server/telemetry/stats.h"
#include "platform/codec.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "testkit/fixtures.h"
#include "tests/unit/test_support.h"

namespace normtest {

inline constexpr int64_t kNowMs = 1707600000000;  // 10/Feb/2024:21:20:00 +0000

class NormaliseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::useKnownConfiguration({.controllerUrl = "controller.test"});
    clearStats();
  }
  void TearDown() override {
    resetControllerConfigForTest();
    LambdaFunctionName.clear();
    clearStats();
  }
  static void setMode(LoggingModeType m) { controllerConfig.setLoggingMode(m); }
  // What the drain takes for one capture, at the fixed time.
  static CaptureSettings settings() { return currentCaptureSettings(kNowMs); }

  testsupport::LogCapture log{WarnLevel};
};

inline std::string b64(std::string_view s) {
  std::string out;
  base64Encode(s, out);
  return out;
}

inline JsonValue parse(std::string_view text) {
  JsonValue v = JsonValue::parse(text, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << text;
  return v;
}

// A record section's text as a tree (null when the section was never written).
inline JsonValue section(const std::string& text) {
  return text.empty() ? JsonValue() : parse(text);
}

// The value as a listener would have read it (every number a double), for the mappings
// under test. Its document lives until the test program ends.
inline JsonNode node(const JsonValue& v) {
  static std::deque<JsonDoc> docs;
  const std::string text = v.dump();
  JsonReader reader(text);
  JsonDoc& doc = docs.emplace_back();
  JsonDoc::Index at = JsonDoc::kNone;
  EXPECT_TRUE(reader.readValue(doc, at) && reader.finish()) << text;
  return doc.node(at);
}

}  // namespace normtest
