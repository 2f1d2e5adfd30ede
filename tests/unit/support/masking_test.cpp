#include "log_server/support/masking.h"

#include <gtest/gtest.h>

namespace {

TEST(IsCredentialHeader, NamesIgnoringCase) {
  for (const char* n :
       {"authorization", "Proxy-Authorization", "COOKIE", "set-cookie", "x-api-key", "X-Amz-Security-Token"})
    EXPECT_TRUE(isCredentialHeader(n)) << n;
  for (const char* n : {"x-api-keys", "cookies", "x-amz-date", "content-type", ""})
    EXPECT_FALSE(isCredentialHeader(n)) << n;
}

TEST(IsCredentialHeader, OnlyCredentialMembersOfAnObjectAreMasked) {
  JsonValue headers = JsonValue::parse(R"({"Authorization":"Bearer t","accept":"*/*","x-api-key":"k"})");
  EXPECT_TRUE(maskCredentialHeaders(headers));
  EXPECT_EQ(headers.dump(), R"({"Authorization":"***","accept":"*/*","x-api-key":"***"})");
  JsonValue plain = JsonValue::parse(R"({"accept":"*/*"})");
  EXPECT_FALSE(maskCredentialHeaders(plain));
  JsonValue notObject = JsonValue::parse(R"(["authorization"])");
  EXPECT_FALSE(maskCredentialHeaders(notObject));
}

TEST(MaskCredentials, EveryCredentialNameAtAnyDepth) {
  for (const char* n :
       {"apiKey", "x-api-key", "X_API_KEY", "accessKey", "sessionToken", "id_token", "clientSecret",
        "password", "cookies", "Set-Cookie", "Proxy-Authorization", "cognitoIdentityCredentials"})
    EXPECT_TRUE(isCredentialName(n)) << n;
  for (const char* n : {"accountId", "apiId", "user", "host", "key", "content-type", ""})
    EXPECT_FALSE(isCredentialName(n)) << n;

  JsonValue event = JsonValue::parse(R"({"requestContext":{"identity":{"apiKey":"k1","apiKeyId":"k2",
    "sourceIp":"1.2.3.4"},"authorizer":{"jwt":{"claims":{"sub":"u"}}}},
    "multiValueHeaders":{"X-Api-Key":["k3","k4"],"Accept":["*/*"]},"list":[{"token":"k5"},"plain"]})");
  EXPECT_TRUE(maskCredentials(event));
  EXPECT_EQ(event, JsonValue::parse(R"({"requestContext":{"identity":{"apiKey":"***","apiKeyId":"***",
    "sourceIp":"1.2.3.4"},"authorizer":{"jwt":{"claims":{"sub":"u"}}}},
    "multiValueHeaders":{"X-Api-Key":"***","Accept":["*/*"]},"list":[{"token":"***"},"plain"]})"));
  JsonValue plain = JsonValue::parse(R"({"a":[1,{"b":"c"}]})");
  EXPECT_FALSE(maskCredentials(plain));
}

}  // namespace
