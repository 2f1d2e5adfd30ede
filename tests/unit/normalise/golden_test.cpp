// Golden records: every fixture capture in every logging mode, compared with the exact wire
// text stored under tests/unit/golden/. TW_UPDATE_GOLDEN=1 rewrites the files (review the diff).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_server/normalise/event_processing.h"
#include "platform/env.h"
#include "testkit/fixtures.h"
#include "tests/unit/normalise/normalise_support.h"

namespace {

std::string goldenPath(const std::string& fixture, const char* mode) {
  return std::string(TW_SOURCE_DIR) + "/tests/unit/golden/" + fixture + "." + mode + ".json";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class GoldenTest : public normtest::NormaliseTest {};

// Both mappings, the copying one and the drain's (which moves the header values out of the
// capture), must give the same bytes.
TEST_F(GoldenTest, EveryFixtureInEveryMode) {
  const bool update = getEnv("TW_UPDATE_GOLDEN") == "1";
  for (const std::string& name : testkit::fixtureNames()) {
    for (LoggingModeType mode : {DefaultMode, MetadataMode, MinimumMode, NoLoggingMode}) {
      for (bool take : {false, true}) {
        if (update && take) continue;
        SCOPED_TRACE(name + " " + loggingModeIntToStr(mode) +
                     (take ? " (values moved)" : " (values copied)"));
        setMode(mode);
        Result<EventLog> event = testkit::fixtureEvent(name);
        ASSERT_TRUE(event.ok()) << event.error().message;
        ControllerEventLog record;
        Status s = take ? processEvent(settings(), std::move(event.value()), record)
                        : processEvent(settings(), event.value(), record);
        std::string got;
        if (s.ok()) {
          ASSERT_TRUE(appendControllerEventLog(record, got).ok());
          EXPECT_TRUE(JsonValue::accept(got));
        } else {
          got = "error: " + s.error().message;
        }
        const std::string path = goldenPath(name, loggingModeIntToStr(mode));
        if (update) {
          std::ofstream(path, std::ios::binary) << got << "\n";
          continue;
        }
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(got, readFile(path));
      }
    }
  }
}

TEST_F(GoldenTest, WireTextDecodesToTheSameCapture) {
  for (const std::string& name : testkit::fixtureNames()) {
    Result<std::string> wire = testkit::fixtureWireText(name);
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(wire.value().find('\n'), std::string::npos) << name;
    Result<EventLog> fromWire = testkit::parseCapture(wire.value());
    Result<EventLog> stored = testkit::fixtureEvent(name);
    ASSERT_TRUE(fromWire.ok() && stored.ok()) << name;
    EXPECT_EQ(fromWire.value().Request().toJsonValue(), stored.value().Request().toJsonValue()) << name;
    EXPECT_EQ(fromWire.value().Response().toJsonValue(), stored.value().Response().toJsonValue()) << name;
  }
}

}  // namespace
