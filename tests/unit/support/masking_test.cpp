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

}  // namespace
