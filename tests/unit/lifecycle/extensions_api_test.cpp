#include "log_server/lifecycle/extensions_api.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "log_server/telemetry/stats.h"
#include "testkit/raw_server.h"
#include "tests/unit/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(DecodeEvent, FirstValueOnlyAndObjectsOnly) {
  struct Case {
    const char* body;
    bool ok;
    const char* eventType;
  } cases[] = {
      {R"({"eventType":"SHUTDOWN","deadlineMs":1})", true, "SHUTDOWN"},
      {R"({"eventType":"INVOKE"}{"eventType":"SHUTDOWN"})", true, "INVOKE"},
      {"null", true, nullptr},
      {"  {}  junk", true, nullptr},
      {"[1,2]", false, nullptr},
      {"\"SHUTDOWN\"", false, nullptr},
      {"42", false, nullptr},
      {"", false, nullptr},
      {"{\"eventType\":", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = decodeEvent(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (!r.ok()) continue;
    EXPECT_TRUE(r.value().is_object()) << c.body;
    if (c.eventType) {
      EXPECT_EQ(r.value().value("eventType", ""), c.eventType);
    }
  }
}

class ExtensionsApiRaw : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
};

TEST_F(ExtensionsApiRaw, RegistrationBodyBreakingOffIsABodyReadError) {
  testkit::RawServer server(
      "HTTP/1.1 200 OK\r\nLambda-Extension-Identifier: abc\r\nContent-Length: 100\r\n\r\nonly ten b");
  testsupport::LogCapture log(ErrorLevel);
  auto r = registerExtension(server.endpoint());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("error reading response body: ", 0), 0u) << r.error().message;
  ASSERT_NE(r.error().cause, nullptr);  // the read error stays retrievable
  EXPECT_NE(log.text().find("[Tarnwick] Error in reading response body: "), std::string::npos);
}

TEST_F(ExtensionsApiRaw, NextEventFailuresCountTheirCounters) {
  struct Case {
    std::string reply;
    StatCounter* counter;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
       &extensionStats.NextEventApiErrorResponse, "failed to get next event: 503 Service Unavailable"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n[1] ", &extensionStats.NextEventApiRespParseError,
       "json:"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnull", &extensionStats.NextEventSuccessCount, ""},
      {"garbage\r\n\r\n", &extensionStats.NextEventApiAccessError, ""},
  };
  for (auto& c : cases) {
    testkit::RawServer server(c.reply);
    uint64_t before = c.counter->load();
    auto r = getNextEvent(server.endpoint(), "id");
    EXPECT_EQ(c.counter->load(), before + 1) << c.reply;
    if (c.counter == &extensionStats.NextEventSuccessCount) {
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r.value().is_object() && r.value().empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    }
  }
}

}  // namespace
