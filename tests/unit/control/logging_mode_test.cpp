#include "log_server/control/logging_mode.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "log_server/control/controller_config.h"
#include "log_server/control/lambda_config_update.h"
#include "log_server/telemetry/stats.h"
#include "testkit/control_plane.h"
#include "tests/unit/control/control_plane_support.h"
#include "tests/unit/test_support.h"

namespace {

using Vars = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;
using Env = std::map<std::string, std::optional<std::string>>;

HttpHeaders modeHeader(const std::string& value, const std::string& name = kLoggingLevelHeader) {
  HttpHeaders h;
  h.add("Content-Type", "application/json");
  h.add(name, value);
  return h;
}

struct Counts {
  uint64_t getFailed, updateFailed, setFailed;
  bool operator==(const Counts&) const = default;
};

Counts counts() {
  return {extensionStats.GetFunctionConfigurationFailed.load(),
          extensionStats.UpdateFunctionConfigurationFailed.load(),
          extensionStats.SetEnvironmentVariableFailures.load()};
}

Counts plus(Counts c, uint64_t get, uint64_t update, uint64_t set) {
  return {c.getFailed + get, c.updateFailed + update, c.setFailed + set};
}

// Lines of `log` that start with one of the texts (the Part's own lines), in order.
Lines tagged(testsupport::LogCapture& log) {
  Lines out;
  for (const auto& l : log.lines())
    if (l.rfind("[Tarnwick]", 0) == 0) out.push_back(l);
  return out;
}

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class LoggingModeTest : public testsupport::ControlPlaneSuite {
 protected:
  void SetUp() override {
    ControlPlaneSuite::SetUp();
    ASSERT_TRUE(stub_->setConfiguration(std::nullopt));
    savedName_ = LambdaFunctionName;
    LambdaFunctionName = fn_;
    controllerConfig.setLoggingMode(DefaultMode);
  }
  void TearDown() override {
    // The log capture and the environment go away after this: no update may still be running.
    EXPECT_TRUE(waitForEnvironmentUpdates(std::chrono::seconds(15)));
    controllerConfig.setLoggingMode(DefaultMode);
    LambdaFunctionName = savedName_;
  }

  // The update body the stand-in received last, as JSON.
  nlohmann::json lastUpdate() {
    auto updates = stub_->state().updates;
    return updates.empty() ? nlohmann::json() : nlohmann::json::parse(updates.back(), nullptr, false);
  }

  const std::string fn_ = testkit::ControlPlaneIdentity().functionName;
  std::string savedName_;
  testsupport::LogCapture log_{DebugLevel};
  testsupport::ScopedEnv env_{stub_->clientEnvironment()};
};

TEST_F(LoggingModeTest, NoHeaderEmptyValueOrSameModeChangesNothing) {
  struct Case {
    LoggingModeType current;
    HttpHeaders headers;
  } cases[] = {
      {MetadataMode, HttpHeaders()},         {MetadataMode, modeHeader("")},
      {DefaultMode, modeHeader("default")},  {DefaultMode, modeHeader("garbage")},
      {DefaultMode, modeHeader("METADATA")}, {MetadataMode, modeHeader("metadata", "x-tw-logging-level")},
  };
  Counts before = counts();
  int requests = stub_->state().requests;
  for (const auto& c : cases) {
    controllerConfig.setLoggingMode(c.current);
    processControllerResponse(c.headers);
    EXPECT_EQ(controllerConfig.loggingMode(), c.current);
  }
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(stub_->state().requests, requests);
  EXPECT_EQ(counts(), before);
}

TEST_F(LoggingModeTest, UnknownNameSwitchesToDefaultAndIsPersistedAsReceived) {
  controllerConfig.setLoggingMode(MetadataMode);
  Counts before = counts();
  processControllerResponse(modeHeader("garbage", "x-tw-logging-level"));
  EXPECT_EQ(controllerConfig.loggingMode(), DefaultMode);
  ASSERT_TRUE(waitForEnvironmentUpdates(std::chrono::seconds(15)));
  EXPECT_EQ(lastUpdate()["Environment"]["Variables"], nlohmann::json({{"TW_LOGGING_MODE", "garbage"}}));
  EXPECT_EQ(stub_->state().variables, (Vars{{"TW_LOGGING_MODE", "garbage"}}));
  EXPECT_EQ(counts(), before);
  Lines lines = tagged(log_);
  // The caller's last line follows the read; the update thread's line may come before or after it.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[Tarnwick] New logging mode received: garbage");
  EXPECT_EQ(
      lines[1],
      "[Tarnwick] Setting environment variable TW_LOGGING_MODE with value garbage (function " + fn_ + ")");
  Lines rest(lines.begin() + 2, lines.end());
  EXPECT_TRUE(
      contains(rest, "[Tarnwick] Lambda " + fn_ +
                         " config updated with environment variable TW_LOGGING_MODE with value garbage"));
  EXPECT_TRUE(
      contains(rest, "[Tarnwick] Set environment variable 'TW_LOGGING_MODE' for function '" + fn_ + "'"));
}

TEST_F(LoggingModeTest, OtherVariablesKeptAndTheRevisionReadIsPassed) {
  struct Case {
    std::optional<Vars> variables;
    const char* mode;
    nlohmann::json wantVariables;
  } cases[] = {
      {Vars{{"A", "1"}, {"B", "two words"}, {"TW_LOGGING_MODE", "default"}},
       "minimum",
       {{"A", "1"}, {"B", "two words"}, {"TW_LOGGING_MODE", "minimum"}}},
      {std::nullopt, "metadata", {{"TW_LOGGING_MODE", "metadata"}}},
  };
  for (const auto& c : cases) {
    controllerConfig.setLoggingMode(DefaultMode);
    ASSERT_TRUE(stub_->setConfiguration(c.variables, {}, "rev-before-update"));
    processControllerResponse(modeHeader(c.mode));
    ASSERT_TRUE(waitForEnvironmentUpdates(std::chrono::seconds(15)));
    nlohmann::json body = lastUpdate();
    EXPECT_EQ(body, nlohmann::json({{"Environment", {{"Variables", c.wantVariables}}},
                                    {"RevisionId", "rev-before-update"}}));
    EXPECT_EQ(controllerConfig.loggingMode(), loggingModeStrToInt(c.mode));
  }
}

TEST_F(LoggingModeTest, NoLoggingTakesEffectEvenWhenTheReadFails) {
  testkit::ControlPlaneFailure f;
  f.status = 500;
  f.code = "ServiceException";
  f.message = "try later";
  ASSERT_TRUE(stub_->failNext(f));
  Counts before = counts();
  size_t updates = stub_->state().updates.size();
  processControllerResponse(modeHeader("nologging"));
  ASSERT_TRUE(waitForEnvironmentUpdates(std::chrono::seconds(15)));  // saved off this thread
  EXPECT_EQ(controllerConfig.loggingMode(), NoLoggingMode);
  EXPECT_EQ(counts(), plus(before, 1, 0, 1));
  Lines lines = tagged(log_);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(
      lines[2].rfind("[Tarnwick] Failed to get function configuration: GetFunctionConfiguration: status 500, "
                     "ServiceException: try later",
                     0),
      0u)
      << lines[2];
  EXPECT_EQ(lines[3], "[Tarnwick] Could not set environment variable TW_LOGGING_MODE with value nologging");
  EXPECT_EQ(stub_->state().updates.size(), updates);

  // SetEnvironmentVariable's own answer wraps the read's error.
  ASSERT_TRUE(stub_->failNext(f));
  Status st = SetEnvironmentVariable(fn_, "X", "y");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind(
                "failed to get function configuration: GetFunctionConfiguration: status 500", 0),
            0u);
  ASSERT_NE(st.error().cause, nullptr);
  EXPECT_EQ(st.error().cause->code, "ServiceException");
}

TEST_F(LoggingModeTest, RefusedUpdateLogsCodeAndMessageThenTheFinalLine) {
  struct Case {
    std::string code, message;
    bool deploy;  // a deploy lands between our read and our write
  } cases[] = {
      {"ResourceConflictException", "An update is in progress for resource: " + fn_, false},
      {"PreconditionFailedException", "The Revision Id provided does not match the latest Revision Id.",
       true},
  };
  for (const auto& c : cases) {
    controllerConfig.setLoggingMode(DefaultMode);
    ASSERT_TRUE(stub_->setConfiguration(Vars{{"A", "1"}}));
    if (c.deploy) {
      ASSERT_TRUE(stub_->deployAfterNextRead({{"A", "deployed"}, {"NEW", "x"}}));
    } else {
      testkit::ControlPlaneFailure f;
      f.status = 409;
      f.code = c.code;
      f.message = c.message;
      f.method = "PUT";
      ASSERT_TRUE(stub_->failNext(f));
    }
    log_.lines();  // drop earlier lines
    size_t seen = log_.lines().size();
    Counts before = counts();
    processControllerResponse(modeHeader("minimum"));
    ASSERT_TRUE(waitForEnvironmentUpdates(std::chrono::seconds(15)));
    EXPECT_EQ(controllerConfig.loggingMode(), MinimumMode);
    EXPECT_EQ(counts(), plus(before, 0, 1, 0));

    Lines all = tagged(log_), update;
    for (size_t i = seen; i < all.size(); ++i)
      if (all[i].rfind("[Tarnwick] Failed to update", 0) == 0 ||
          all[i].rfind("[Tarnwick] AWS Error", 0) == 0 ||
          all[i].rfind("[Tarnwick] Set environment variable '", 0) == 0)
        update.push_back(all[i]);
    ASSERT_EQ(update.size(), 3u) << ::testing::PrintToString(all);
    EXPECT_EQ(
        update[0].rfind("[Tarnwick] Failed to update function configuration: UpdateFunctionConfiguration: "
                        "status " +
                            std::to_string(c.deploy ? 412 : 409) + ", " + c.code + ": " + c.message,
                        0),
        0u)
        << update[0];
    EXPECT_EQ(update[1].rfind("[Tarnwick] AWS Error Code: " + c.code + ", Message: " + c.message, 0), 0u)
        << update[1];
    EXPECT_EQ(update[2], "[Tarnwick] Set environment variable 'TW_LOGGING_MODE' for function '" + fn_ + "'");
    if (c.deploy) {
      // The deploy's variables stand; ours were refused rather than written over them.
      EXPECT_EQ(stub_->state().variables, (Vars{{"A", "deployed"}, {"NEW", "x"}}));
    }
  }
}

TEST_F(LoggingModeTest, WrongSignatureIsRefusedAndNoCredentialIsLogged) {
  const auto& id = stub_->identity();
  testsupport::ScopedEnv wrongSecret(Env{{"AWS_SECRET_ACCESS_KEY", "not-the-secret-the-service-knows"}});
  Counts before = counts();
  size_t updates = stub_->state().updates.size();
  processControllerResponse(modeHeader("minimum"));
  ASSERT_TRUE(waitForEnvironmentUpdates(std::chrono::seconds(15)));  // saved off this thread
  EXPECT_EQ(controllerConfig.loggingMode(), MinimumMode);
  EXPECT_EQ(counts(), plus(before, 1, 0, 1));
  std::string text = log_.text();
  EXPECT_NE(text.find("InvalidSignatureException"), std::string::npos) << text;
  for (const std::string& secret : {id.secretAccessKey, id.sessionToken, std::string("not-the-secret")})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(stub_->state().updates.size(), updates);
}

TEST_F(LoggingModeTest, MissingCredentialsFailWithoutARequest) {
  testsupport::ScopedEnv noCreds(Env{{"AWS_SECRET_ACCESS_KEY", std::nullopt}});
  int requests = stub_->state().requests;
  Counts before = counts();
  processControllerResponse(modeHeader("metadata"));
  ASSERT_TRUE(waitForEnvironmentUpdates(std::chrono::seconds(15)));  // saved off this thread
  EXPECT_EQ(controllerConfig.loggingMode(), MetadataMode);
  EXPECT_EQ(counts(), plus(before, 1, 0, 1));
  EXPECT_EQ(stub_->state().requests, requests);
  EXPECT_NE(log_.text().find("[Tarnwick] Failed to get function configuration: missing AWS credentials"),
            std::string::npos);
}

}  // namespace
