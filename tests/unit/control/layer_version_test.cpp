#include "log_server/control/layer_version.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "log_server/control/controller_config.h"
#include "platform/lambda_api.h"
#include "testkit/control_plane.h"
#include "tests/unit/control/control_plane_support.h"
#include "tests/unit/test_support.h"

namespace {

using testsupport::ScopedEnv;
using Env = std::map<std::string, std::optional<std::string>>;
using Arns = std::vector<std::optional<std::string>>;

class LayerVersionTest : public testsupport::ControlPlaneSuite {
 protected:
};

TEST_F(LayerVersionTest, FirstLayerNamingTheExtensionGivesNameAndVersion) {
  const std::string own = "arn:aws:lambda:us-east-1:123456789012:layer:tarnwick-log-server:12";
  struct Case {
    const char* what;
    Arns layers;
    std::string want;
    std::string wantError;
  } cases[] = {
      {"found after another layer",
       {"arn:aws:lambda:us-east-1:123456789012:layer:other:3", own},
       "tarnwick-log-server:12",
       ""},
      {"two matches: the first decides",
       {"arn:aws:lambda:us-east-1:123456789012:layer:tarnwick-log-server-beta:4", own},
       "tarnwick-log-server-beta:4",
       ""},
      {"no layers", {}, "", ""},
      {"capitals do not match",
       {"arn:aws:lambda:us-east-1:123456789012:layer:TARNWICK-LOG-SERVER:12"},
       "",
       ""},
      {"seven parts",
       {"arn:aws:lambda:us-east-1:123456789012:layer:tarnwick-log-server", own},
       "",
       "invalid ARN format"},
      {"empty parts count", {"arn::lambda:::layer:tarnwick-log-server:4"}, "tarnwick-log-server:4", ""},
      {"more than eight parts: the last two",
       {"arn:aws:lambda:us-east-1:1:layer:tarnwick-log-server:x:7"},
       "x:7",
       ""},
      {"an entry without an ARN is skipped", {std::nullopt, own}, "tarnwick-log-server:12", ""},
  };
  ScopedEnv env(stub_->clientEnvironment());
  for (const auto& c : cases) {
    ASSERT_TRUE(stub_->setConfiguration(std::nullopt, c.layers));
    auto r = getLambdaLayerVersion(stub_->identity().functionName);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message;
      EXPECT_EQ(r.value(), c.want) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message, c.wantError) << c.what;
    }
  }
}

TEST_F(LayerVersionTest, ReadFailureAndMissingCredentialsAreErrors) {
  ASSERT_TRUE(
      stub_->setConfiguration(std::nullopt, {"arn:aws:lambda:us-east-1:1:layer:tarnwick-log-server:1"}));
  testkit::ControlPlaneFailure f;
  f.status = 500;
  f.code = "ServiceException";
  f.message = "internal";
  ASSERT_TRUE(stub_->failNext(f));
  {
    ScopedEnv env(stub_->clientEnvironment());
    auto r = getLambdaLayerVersion(stub_->identity().functionName);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "ServiceException");
  }
  Env noCreds = stub_->clientEnvironment();
  noCreds["AWS_ACCESS_KEY_ID"] = std::nullopt;
  ScopedEnv env(noCreds);
  int before = stub_->state().requests;
  auto r = getLambdaLayerVersion(stub_->identity().functionName);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("missing AWS credentials"), std::string::npos) << r.error().message;
  EXPECT_EQ(stub_->state().requests, before);  // no request made
}

TEST_F(LayerVersionTest, StartUpReportsTheLayerAsSensorVersion) {
  ASSERT_TRUE(stub_->setConfiguration(
      std::nullopt, {"arn:aws:lambda:us-east-1:123456789012:layer:x:1",
                     "arn:aws:lambda:us-east-1:123456789012:layer:tarnwick-log-server:12"}));
  Env e = stub_->clientEnvironment();
  e["TW_CONTROLLER_ENDPOINT"] = "controller.example";
  testsupport::LogCapture log(WarnLevel);
  std::string savedName = LambdaFunctionName;
  LambdaFunctionName = stub_->identity().functionName;
  {
    ScopedEnv env(e);
    resetControllerConfigForTest();
    initControllerconfig();
    resolveSensorVersion();
  }
  EXPECT_EQ(controllerConfig.SensorVersion, "tarnwick-log-server:12");

  ASSERT_TRUE(
      stub_->setConfiguration(std::nullopt, {"arn:aws:lambda:us-east-1:1:layer:tarnwick-log-server"}));
  {
    ScopedEnv env(e);
    resetControllerConfigForTest();
    initControllerconfig();
    resolveSensorVersion();
  }
  EXPECT_EQ(controllerConfig.SensorVersion, "1.0.0");  // malformed ARN: the fallback
  resetControllerConfigForTest();
  LambdaFunctionName = savedName;
}

}  // namespace
