#include "log_server/control/controller_config.h"

#include <gtest/gtest.h>

#include "log_server/control/layer_version.h"
#include "log_server/telemetry/stats.h"
#include "tests/unit/test_support.h"

namespace {

using testsupport::LogCapture;
using testsupport::ScopedEnv;
using Env = std::map<std::string, std::optional<std::string>>;

// Every variable the configuration reads, unset, plus no AWS credentials so the
// layer lookup fails at once.
Env cleanEnv() {
  Env e;
  for (const char* name :
       {"TW_CONTROLLER_ENDPOINT", "TW_CONTROLLER_PORT", "TW_MAX_BATCH_SIZE", "TW_MAX_BODY_SIZE",
        "TW_RELAY_PROTOCOL", "TW_SKIP_METHODS", "TW_SKIP_URIS", "TW_CONTENT_TYPE_REGEX", "TW_LOGGING_MODE",
        "TW_SERVER_CERT_VERIFY", "TW_SENSOR_HOST_NAME", "TW_SENSOR_INSTANCE_NAME", "AWS_ACCESS_KEY_ID",
        "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION"})
    e[name] = std::nullopt;
  e["TW_CONTROLLER_ENDPOINT"] = "controller.example";
  return e;
}

void loadWith(const Env& overrides) {
  Env e = cleanEnv();
  for (const auto& [k, v] : overrides) e[k] = v;
  ScopedEnv env(e);
  resetControllerConfigForTest();
  initControllerconfig();
  // Start-up's next step, once a controller is configured.
  if (controllerConfig.controllerDefined()) resolveSensorVersion();
}

class ControllerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { LambdaFunctionName = "orders-fn"; }
  void TearDown() override {
    resetControllerConfigForTest();
    LambdaFunctionName.clear();
  }
  LogCapture log_{WarnLevel};
};

TEST_F(ControllerConfigTest, SizesParseAsUnsignedDecimalWithDefaults) {
  struct Case {
    std::optional<std::string> text;
    uint64_t batch;
  } cases[] = {{std::nullopt, 16},
               {"", 16},
               {"0", 16},
               {"abc", 16},
               {"-5", 16},
               {" 32", 16},
               {"+32", 16},
               {"32", 32},
               {"0032", 32},
               {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", 16}};
  for (const auto& c : cases) {
    loadWith({{"TW_MAX_BATCH_SIZE", c.text}, {"TW_MAX_BODY_SIZE", c.text}});
    EXPECT_EQ(controllerConfig.MaxBatchSize, c.batch) << c.text.value_or("<unset>");
    EXPECT_EQ(controllerConfig.MaxBodySize, c.batch == 16 ? 61440 : c.batch) << c.text.value_or("<unset>");
  }
}

TEST_F(ControllerConfigTest, ListsSplitAtEveryCommaWithoutTrimming) {
  struct Case {
    std::optional<std::string> methods, uris;
    std::vector<std::string> wantMethods, wantUris;
  } cases[] = {
      {std::nullopt, std::nullopt, {"HEAD", "OPTIONS"}, {}},
      {"PUT", "/health", {"PUT"}, {"/health"}},
      {"GET, POST", "/a,,/b", {"GET", " POST"}, {"/a", "", "/b"}},
      {"GET,", "/a,", {"GET", ""}, {"/a", ""}},
  };
  for (const auto& c : cases) {
    loadWith({{"TW_SKIP_METHODS", c.methods}, {"TW_SKIP_URIS", c.uris}});
    EXPECT_EQ(controllerConfig.SkipMethods, c.wantMethods);
    EXPECT_EQ(controllerConfig.SkipUris, c.wantUris);
  }
}

TEST_F(ControllerConfigTest, NamesAreExactAndCaseSensitive) {
  struct Case {
    std::optional<std::string> mode, verify;
    LoggingModeType wantMode;
    bool wantVerify;
  } cases[] = {
      {std::nullopt, std::nullopt, DefaultMode, true},
      {"minimum", "false", MinimumMode, false},
      {"Minimum", "0", DefaultMode, false},
      {"MINIMUM", "F", DefaultMode, false},
      {"metadata", "no", MetadataMode, true},
      {"nologging", "off", NoLoggingMode, true},
      {"default", "FALSE", DefaultMode, false},
      {"garbage", "yes", DefaultMode, true},
      {"", "f", DefaultMode, false},
      {"metadata", "False", MetadataMode, false},
  };
  for (const auto& c : cases) {
    loadWith({{"TW_LOGGING_MODE", c.mode}, {"TW_SERVER_CERT_VERIFY", c.verify}});
    EXPECT_EQ(controllerConfig.loggingMode(), c.wantMode) << c.mode.value_or("<unset>");
    EXPECT_EQ(controllerConfig.VerifyServerCert, c.wantVerify) << c.verify.value_or("<unset>");
  }
  EXPECT_STREQ(loggingModeIntToStr(static_cast<LoggingModeType>(7)), "default");
  EXPECT_STREQ(loggingModeIntToStr(static_cast<LoggingModeType>(-1)), "default");
  EXPECT_STREQ(loggingModeIntToStr(MetadataMode), "metadata");
}

TEST_F(ControllerConfigTest, DefaultsAndFallbacks) {
  loadWith({{"TW_RELAY_PROTOCOL", "HTTPS"}});
  EXPECT_EQ(controllerConfig.ControllerUrl, "controller.example");
  EXPECT_EQ(controllerConfig.ControllerPort, "9004");
  EXPECT_EQ(controllerConfig.RelayProtocol, "HTTPS");  // kept as written
  EXPECT_EQ(controllerConfig.ContentTypeRegex, "json|form|xml|graphql");
  // The default pattern waits for the first capture that needs it.
  EXPECT_FALSE(contentTypePattern.compiled());
  ASSERT_NE(contentTypePattern.get(), nullptr);
  EXPECT_TRUE(contentTypePattern.compiled());
  EXPECT_TRUE(RE2::PartialMatch("application/json; charset=utf-8", *contentTypePattern.get()));
  EXPECT_FALSE(controllerConfig.SensorHostname.empty());  // the machine's host name
  EXPECT_EQ(controllerConfig.SensorInstanceName, "orders-fn");
  EXPECT_EQ(controllerConfig.SensorVersion, "1.0.0");  // no layer found

  LambdaFunctionName.clear();
  loadWith({{"TW_SENSOR_HOST_NAME", "h1"}, {"TW_SENSOR_INSTANCE_NAME", std::nullopt}});
  EXPECT_EQ(controllerConfig.SensorHostname, "h1");
  EXPECT_EQ(controllerConfig.SensorInstanceName, "");
}

TEST_F(ControllerConfigTest, InvalidContentTypePatternFallsBackToDefaultWithErrorLine) {
  LogCapture log(DebugLevel);
  loadWith({{"TW_CONTENT_TYPE_REGEX", "json|(xml"}});
  EXPECT_EQ(controllerConfig.ContentTypeRegex, "json|form|xml|graphql");
  // The default pattern waits for the first capture that needs it.
  EXPECT_FALSE(contentTypePattern.compiled());
  ASSERT_NE(contentTypePattern.get(), nullptr);
  EXPECT_TRUE(contentTypePattern.compiled());
  EXPECT_TRUE(RE2::PartialMatch("application/json; charset=utf-8", *contentTypePattern.get()));
  EXPECT_NE(log.text().find("[Tarnwick] Content type regex json|(xml is not valid (missing )"),
            std::string::npos)
      << log.text();
}

TEST_F(ControllerConfigTest, AContentTypePatternFromTheEnvironmentIsCompiledAtStart) {
  loadWith({{"TW_CONTENT_TYPE_REGEX", "^text/plain$"}});
  EXPECT_TRUE(contentTypePattern.compiled());
  ASSERT_NE(contentTypePattern.get(), nullptr);
  EXPECT_TRUE(RE2::PartialMatch("text/plain", *contentTypePattern.get()));
  EXPECT_FALSE(RE2::PartialMatch("application/json", *contentTypePattern.get()));
}

TEST_F(ControllerConfigTest, InfoLinesInOrder) {
  LogCapture log(InfoLevel);
  loadWith({{"TW_SENSOR_HOST_NAME", "host-a"}, {"TW_SKIP_URIS", "/a,/b"}});
  std::vector<std::string> want = {
      "[Tarnwick] Controller URL: controller.example",
      "[Tarnwick] Controller Port: 9004",
      "[Tarnwick] Min Batch Size: 16",
      "[Tarnwick] Max Body Size: 61440",
      "[Tarnwick] Relay Protocol: http",
      "[Tarnwick] Skip Methods: [HEAD OPTIONS]",
      "[Tarnwick] Skip URIs: [/a /b]",
      "[Tarnwick] Content Type Regex: json|form|xml|graphql",
      "[Tarnwick] Logging Mode: 0",
      "[TarnwickExtension] Sensor hostname: host-a",
      "[TarnwickExtension] Sensor instance name: orders-fn",
      "[TarnwickExtension] Sensor version: 1.0.0",
  };
  std::vector<std::string> got = log.lines();
  std::vector<std::string> matched;
  for (const auto& l : got)
    if (l.rfind("[Tarnwick", 0) == 0) matched.push_back(l);
  EXPECT_EQ(matched, want);
}

TEST_F(ControllerConfigTest, NoEndpointLogsOneErrorAndStops) {
  LogCapture log(DebugLevel);
  uint64_t before = extensionStats.ControllerEndpointNotDefined.load();
  loadWith({{"TW_CONTROLLER_ENDPOINT", std::nullopt}, {"TW_CONTROLLER_PORT", "1234"}});
  EXPECT_EQ(extensionStats.ControllerEndpointNotDefined.load(), before + 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[TarnwickExtension] Controller URL not defined"}));
  EXPECT_EQ(controllerConfig.ControllerPort, "");
  EXPECT_EQ(contentTypePattern.get(), nullptr);
  EXPECT_FALSE(controllerConfig.controllerDefined());
}

}  // namespace
