// The real extension against the stand-in Extensions API: start-up, the event loop and
// its exit paths.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "testkit/extensions_api_stub.h"
#include "testkit/process.h"

namespace {

using namespace std::chrono_literals;
using testkit::ChildProcess;
using testkit::ExtensionsApiStub;

std::map<std::string, std::string> baseEnv(const ExtensionsApiStub& api) {
  std::map<std::string, std::string> env = {{"AWS_LAMBDA_RUNTIME_API", api.endpoint()},
                                            {"AWS_LAMBDA_FUNCTION_NAME", "orders-fn"},
                                            {"TW_SERVER_PORT", "0"},
                                            {"TW_EXTENSION_LOG_LEVEL", "info"},
                                            {"PATH", "/usr/bin:/bin"}};
  // Sanitizer settings reach the child too, so its reports are kept (sanitizer_guard.cpp).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

TEST(Spine, MissingRuntimeApiIsFatalWithoutRegistering) {
  ExtensionsApiStub api;
  auto env = baseEnv(api);
  env.erase("AWS_LAMBDA_RUNTIME_API");
  ChildProcess ext(testkit::extensionCommand(TW_EXTENSION_BINARY), env);
  ASSERT_EQ(ext.wait(10s), 1);
  EXPECT_NE(ext.output().find("[Tarnwick] AWS_LAMBDA_RUNTIME_API environment variable not set\n"),
            std::string::npos)
      << ext.output();
  EXPECT_TRUE(api.registrations().empty());
}

TEST(Spine, RegistrationSendsExactBodyAndHeadersThenPollsUntilShutdown) {
  ExtensionsApiStub api;
  api.pushInvoke();
  api.pushEvent({200, "null"});                         // no eventType: poll again
  api.pushEvent({200, R"({"eventType":"shutdown"})"});  // case matters: poll again
  api.pushShutdown();
  ChildProcess ext(testkit::extensionCommand(TW_EXTENSION_BINARY), baseEnv(api));
  ASSERT_EQ(ext.wait(10s), 0) << ext.output();

  auto regs = api.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].body, R"({"events":["SHUTDOWN"]})");
  EXPECT_EQ(regs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(regs[0].header("Lambda-Extension-Name"), "TarnwickLogServer");
  EXPECT_EQ(regs[0].header("User-Agent"), "LambdaExtension/1.0");

  auto polls = api.nextEventPolls();
  ASSERT_EQ(polls.size(), 4u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.header("Lambda-Extension-Identifier"), "test-extension-id");
    EXPECT_EQ(p.header("Lambda-Extension-Name"), "TarnwickLogServer");
    EXPECT_FALSE(p.hasHeader("Content-Type"));
  }
  std::string out = ext.output();
  EXPECT_NE(out.find("[Tarnwick] Lambda function name is: orders-fn\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Tarnwick] Extension registered, extensionId: test-extension-id\n"), std::string::npos);
  EXPECT_NE(out.find("Shutdown event received\n"), std::string::npos);
}

TEST(Spine, RegistrationAnsweredWithoutSuccessIsFatal) {
  ExtensionsApiStub api;
  api.setRegisterAnswer(202, "");
  ChildProcess ext(testkit::extensionCommand(TW_EXTENSION_BINARY), baseEnv(api));
  ASSERT_EQ(ext.wait(10s), 1);
  EXPECT_NE(ext.output().find(
                "[Tarnwick] Failed to register extension: failed to register extension: 202 Accepted\n"),
            std::string::npos)
      << ext.output();
  EXPECT_TRUE(api.nextEventPolls().empty());
}

TEST(Spine, RegistrationWithoutIdentifierContinuesWithEmptyIdentifier) {
  ExtensionsApiStub api;
  api.setRegisterAnswer(200, "");
  api.pushShutdown();
  ChildProcess ext(testkit::extensionCommand(TW_EXTENSION_BINARY), baseEnv(api));
  ASSERT_EQ(ext.wait(10s), 0) << ext.output();
  auto polls = api.nextEventPolls();
  ASSERT_EQ(polls.size(), 1u);
  // Sent as an empty header (the stand-in's parser may drop an empty value).
  EXPECT_EQ(polls[0].header("Lambda-Extension-Identifier"), "");
  EXPECT_NE(ext.output().find("[Tarnwick] Extension registered, extensionId: \n"), std::string::npos);
}

TEST(Spine, FailedNextEventEndsWithStatusZero) {
  struct Case {
    testkit::ScriptedAnswer answer;
    std::string line;
  } cases[] = {
      {{500, "{}"}, "Error getting next event: failed to get next event: 500 Internal Server Error\n"},
      {{200, R"(["SHUTDOWN"])"},
       "Error getting next event: json: cannot unmarshal array into an event object\n"},
      {{200, "not json"}, "Error getting next event: "},
  };
  for (const auto& c : cases) {
    ExtensionsApiStub api;
    api.pushEvent(c.answer);
    ChildProcess ext(testkit::extensionCommand(TW_EXTENSION_BINARY), baseEnv(api));
    ASSERT_EQ(ext.wait(10s), 0) << ext.output();
    EXPECT_NE(ext.output().find(c.line), std::string::npos) << ext.output();
    EXPECT_EQ(ext.output().find("Shutdown event received"), std::string::npos);
  }
}

TEST(Spine, NextEventTrailingDataAfterFirstValueIsIgnored) {
  ExtensionsApiStub api;
  api.pushEvent({200, R"({"eventType":"SHUTDOWN"} trailing garbage)"});
  ChildProcess ext(testkit::extensionCommand(TW_EXTENSION_BINARY), baseEnv(api));
  ASSERT_EQ(ext.wait(10s), 0);
  EXPECT_NE(ext.output().find("Shutdown event received"), std::string::npos) << ext.output();
}

}  // namespace
