#include "platform/lambda_api.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/control_plane.h"
#include "tests/unit/control/control_plane_support.h"
#include "tests/unit/test_support.h"

namespace {

using testsupport::ScopedEnv;
using Env = std::map<std::string, std::optional<std::string>>;
using Vars = std::map<std::string, std::string>;

testkit::ControlPlaneFailure failure(int status, std::string code, std::string message,
                                     std::string messageKey = "message",
                                     std::optional<std::string> rawBody = {}) {
  testkit::ControlPlaneFailure f;
  f.status = status;
  f.code = std::move(code);
  f.message = std::move(message);
  f.messageKey = std::move(messageKey);
  f.rawBody = std::move(rawBody);
  return f;
}

Env withOverrides(Env base, const Env& overrides) {
  for (const auto& [k, v] : overrides) base[k] = v;
  return base;
}

class LambdaApiTest : public testsupport::ControlPlaneSuite {
 protected:
  void SetUp() override {
    ControlPlaneSuite::SetUp();
    ASSERT_TRUE(stub_->setConfiguration(std::nullopt));
  }

  std::shared_ptr<LambdaClient> client(const Env& overrides = {}, LambdaClientOptions options = {}) {
    ScopedEnv env(withOverrides(stub_->clientEnvironment(), overrides));
    auto c = LambdaClient::fromEnvironment(options);
    EXPECT_TRUE(c.ok()) << c.error().message;
    return c.ok() ? c.value() : nullptr;
  }
};

TEST_F(LambdaApiTest, RegionCredentialsAndEndpointComeFromTheEnvironment) {
  const Env creds = {
      {"AWS_ACCESS_KEY_ID", "AKIAEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "secret"},
      {"AWS_SESSION_TOKEN", std::nullopt},  {"AWS_REGION", std::nullopt},
      {"AWS_DEFAULT_REGION", std::nullopt}, {"AWS_ENDPOINT_URL_LAMBDA", std::nullopt},
      {"AWS_ENDPOINT_URL", std::nullopt},   {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", std::nullopt}};
  struct Case {
    Env env;
    std::string wantEndpoint;  // "" means an error containing wantError
    std::string wantError;
  } cases[] = {
      {{}, "", "missing AWS region"},
      {{{"AWS_DEFAULT_REGION", "eu-west-1"}}, "https://lambda.eu-west-1.amazonaws.com", ""},
      {{{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "eu-west-1"}},
       "https://lambda.us-east-2.amazonaws.com",
       ""},
      {{{"AWS_REGION", "us-east-1"}, {"AWS_SECRET_ACCESS_KEY", std::nullopt}}, "", "missing AWS credentials"},
      {{{"AWS_REGION", "us-east-1"}, {"AWS_ACCESS_KEY_ID", ""}}, "", "missing AWS credentials"},
      {{{"AWS_REGION", "us-east-1"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"}}, "http://127.0.0.1:1", ""},
      {{{"AWS_REGION", "us-east-1"},
        {"AWS_ENDPOINT_URL", "http://a:1"},
        {"AWS_ENDPOINT_URL_LAMBDA", "http://b:2"}},
       "http://b:2",
       ""},
      {{{"AWS_REGION", "us-east-1"},
        {"AWS_ENDPOINT_URL_LAMBDA", "http://b:2"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "https://lambda.us-east-1.amazonaws.com",
       ""},
      {{{"AWS_REGION", "us-east-1"}, {"AWS_ENDPOINT_URL_LAMBDA", "127.0.0.1:9"}},
       "",
       "invalid Lambda endpoint URL"},
      {{{"AWS_REGION", "us-east-1:x"}}, "", "invalid AWS region"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(withOverrides(creds, c.env));
    auto r = LambdaClient::fromEnvironment();
    if (c.wantEndpoint.empty()) {
      ASSERT_FALSE(r.ok()) << c.wantError;
      EXPECT_NE(r.error().message.find(c.wantError), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value()->endpoint(), c.wantEndpoint);
    }
  }
}

TEST_F(LambdaApiTest, ReadsVariablesLayersInOrderAndRevision) {
  ASSERT_TRUE(stub_->setConfiguration(Vars{{"A", "1"}, {"B", "x y"}},
                                      {"arn:aws:lambda:us-east-1:1:layer:one:1", std::nullopt, "arn:b"},
                                      "rev-1"));
  auto c = client();
  auto cfg = c->GetFunctionConfiguration(stub_->identity().functionName);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg.value().Variables, (Vars{{"A", "1"}, {"B", "x y"}}));
  ASSERT_EQ(cfg.value().Layers.size(), 3u);
  EXPECT_EQ(cfg.value().Layers[0].Arn, "arn:aws:lambda:us-east-1:1:layer:one:1");
  EXPECT_FALSE(cfg.value().Layers[1].Arn.has_value());
  EXPECT_EQ(cfg.value().Layers[2].Arn, "arn:b");
  EXPECT_EQ(cfg.value().RevisionId, "rev-1");

  ASSERT_TRUE(stub_->setConfiguration(std::nullopt));
  cfg = c->GetFunctionConfiguration(stub_->identity().functionName);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_FALSE(cfg.value().Variables.has_value());
  EXPECT_TRUE(cfg.value().Layers.empty());
}

TEST_F(LambdaApiTest, AnswersOfTheWrongShapeAreErrorsNotMissingVariables) {
  struct Case {
    std::string body;
    bool ok;
    size_t layers;
  } cases[] = {
      {"not json", false, 0},
      {"[]", false, 0},
      // A variable we cannot read must not look absent: the update would delete it.
      {R"({"Environment":{"Variables":{"A":"1","B":2}}})", false, 0},
      {R"({"Environment":"x"})", false, 0},
      {R"({"Layers":"x"})", false, 0},
      {R"({"Environment":null,"Layers":[1,{"Arn":2},{"Arn":"a"}],"RevisionId":7})", true, 3},
  };
  auto c = client();
  for (const auto& tc : cases) {
    ASSERT_TRUE(stub_->failNext(failure(200, "", "", "", tc.body)));
    auto r = c->GetFunctionConfiguration(stub_->identity().functionName);
    ASSERT_EQ(r.ok(), tc.ok) << tc.body;
    if (!r.ok()) {
      EXPECT_NE(r.error().message.find("malformed answer"), std::string::npos) << r.error().message;
      continue;
    }
    EXPECT_FALSE(r.value().Variables.has_value());
    ASSERT_EQ(r.value().Layers.size(), tc.layers);
    EXPECT_FALSE(r.value().Layers[0].Arn.has_value());
    EXPECT_FALSE(r.value().Layers[1].Arn.has_value());
    EXPECT_EQ(r.value().Layers[2].Arn, "a");
    EXPECT_EQ(r.value().RevisionId, "");
  }
}

// The service's answer when it cannot decrypt the variables: no Variables, but not "none".
TEST(FunctionConfigurationTest, AnEnvironmentErrorIsNotAnEmptySetOfVariables) {
  auto cfg = parseFunctionConfiguration(
      R"({"Environment":{"Error":{"ErrorCode":"KMSAccessDeniedException","Message":"no key"}},"RevisionId":"1"})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_FALSE(cfg.value().Variables.has_value());
  EXPECT_EQ(cfg.value().VariablesError, "KMSAccessDeniedException: no key");
  cfg = parseFunctionConfiguration(R"({"Environment":{"Error":"x"}})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value().VariablesError, "UnknownError: ");
  cfg = parseFunctionConfiguration(R"({"Environment":{"Error":null,"Variables":{"A":"1"}}})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg.value().VariablesError.has_value());
}

TEST_F(LambdaApiTest, UpdateSendsVariablesWithRevisionAndIsRefusedWhenStale) {
  ASSERT_TRUE(stub_->setConfiguration(Vars{{"A", "1"}}, {}, "rev-9"));
  auto c = client();
  const std::string fn = stub_->identity().functionName;
  Status st = c->UpdateFunctionConfiguration(fn, {{"A", "1"}, {"TW_LOGGING_MODE", "minimum"}}, "rev-9");
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto state = stub_->state();
  ASSERT_EQ(state.updates.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(state.updates[0]),
            nlohmann::json::parse(R"({"Environment":{"Variables":{"A":"1","TW_LOGGING_MODE":"minimum"}},)"
                                  R"("RevisionId":"rev-9"})"));
  EXPECT_EQ(state.variables, (Vars{{"A", "1"}, {"TW_LOGGING_MODE", "minimum"}}));

  // The revision changed with that update: the same revision again is now stale.
  st = c->UpdateFunctionConfiguration(fn, {{"A", "2"}}, "rev-9");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isLambdaServiceError(st.error()));
  EXPECT_EQ(st.error().code, "PreconditionFailedException");
  EXPECT_NE(lambdaServiceErrorMessage(st.error()).find("The Revision Id provided does not match"),
            std::string::npos);
  EXPECT_NE(st.error().message.find("status 412"), std::string::npos) << st.error().message;
  EXPECT_EQ(stub_->state().variables, (Vars{{"A", "1"}, {"TW_LOGGING_MODE", "minimum"}}));
}

TEST_F(LambdaApiTest, ServiceErrorsCarryCodeAndMessage) {
  struct Case {
    testkit::ControlPlaneFailure failure;
    std::string wantCode, wantMessage;
  } cases[] = {
      {failure(500, "ServiceException:http://internal.amazon.com/", "boom"), "ServiceException", "boom"},
      {failure(409, "ResourceConflictException", "update in progress", "Message"),
       "ResourceConflictException", "update in progress"},
      {failure(403, "AccessDeniedException", "", "", "<html>denied</html>"), "AccessDeniedException",
       "<html>denied</html>"},
      {failure(502, "", "", "", ""), "UnknownError", ""},
      {failure(404, "", "", "",
               R"({"__type":"aws.lambda#ResourceNotFoundException","Message":"nothing here"})"),
       "ResourceNotFoundException", "nothing here"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    ASSERT_TRUE(stub_->failNext(tc.failure));
    auto r = c->GetFunctionConfiguration(stub_->identity().functionName);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(isLambdaServiceError(r.error())) << r.error().message;
    EXPECT_EQ(r.error().code, tc.wantCode);
    EXPECT_EQ(lambdaServiceErrorMessage(r.error()), tc.wantMessage);
    EXPECT_NE(r.error().message.find("status " + std::to_string(tc.failure.status)), std::string::npos)
        << r.error().message;
  }
}

TEST_F(LambdaApiTest, TransportFailuresArePlainErrorsWithinTheTimeLimit) {
  // Nothing listens on port 1.
  auto refused = client({{"AWS_ENDPOINT_URL_LAMBDA", "http://127.0.0.1:1"}});
  auto r = refused->GetFunctionConfiguration("f");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(isLambdaServiceError(r.error()));
  EXPECT_TRUE(r.error().code.empty());

  testkit::ControlPlaneFailure hang;
  hang.hangSeconds = 5;
  ASSERT_TRUE(stub_->failNext(hang));
  auto quick = client({}, {.connectTimeoutMs = 1000, .requestTimeoutMs = 300});
  auto start = std::chrono::steady_clock::now();
  r = quick->GetFunctionConfiguration(stub_->identity().functionName);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(isLambdaServiceError(r.error()));
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(LambdaApiTest, WrongSigningIsRefusedAndNoCredentialReachesTheError) {
  const auto& id = stub_->identity();
  struct Case {
    Env env;
    std::string wantCode;
  } cases[] = {
      {{{"AWS_SECRET_ACCESS_KEY", "a-different-secret-key-0123456789"}}, "InvalidSignatureException"},
      {{{"AWS_REGION", "eu-west-1"}}, "InvalidSignatureException"},
      {{{"AWS_ACCESS_KEY_ID", "AKIAOTHERKEY"}}, "UnrecognizedClientException"},
      {{{"AWS_SESSION_TOKEN", std::nullopt}}, "UnrecognizedClientException"},
  };
  for (const auto& tc : cases) {
    auto c = client(tc.env);
    int before = stub_->state().requests;
    auto r = c->GetFunctionConfiguration(id.functionName);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, tc.wantCode) << r.error().message;
    EXPECT_EQ(stub_->state().requests, before + 1);
    // The service echoes the canonical request, session token included: it must not come through.
    for (const std::string& secret :
         {id.secretAccessKey, id.sessionToken, std::string("a-different-secret-key")}) {
      EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
      EXPECT_EQ(lambdaServiceErrorMessage(r.error()).find(secret), std::string::npos);
    }
  }
  // Signed for another service.
  HttpClient http;
  HttpRequest req;
  req.url = stub_->endpoint() + "/2015-03-31/functions/" + id.functionName + "/configuration";
  req.awsSigV4 = "aws:amz:" + id.region + ":s3";
  req.awsCredentials = id.accessKeyId + ":" + id.secretAccessKey;
  req.headers = {{"X-Amz-Security-Token", id.sessionToken}};
  auto res = http.perform(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res.value().status, 403);
  EXPECT_EQ(res.value().headers.get("X-Amzn-ErrorType").rfind("InvalidSignatureException", 0), 0u);
}

TEST(EscapePathSegment, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(escapePathSegment("my-Func_1.x~"), "my-Func_1.x~");
  EXPECT_EQ(escapePathSegment("a/../b c:1"), "a%2F..%2Fb%20c%3A1");
}

}  // namespace
