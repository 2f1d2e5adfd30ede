// Proxy choice against a real proxy (tinyproxy on loopback). Names under .test resolve
// nowhere: only tinyproxy's upstream rule (to the stand-in) or a test resolve entry reach them.

#include <gtest/gtest.h>

#include "log_server/deliver/controller_client.h"
#include "platform/http_client.h"
#include "testkit/controller_stub.h"
#include "testkit/local_daemons.h"
#include "tests/unit/deliver/controller_test_support.h"
#include "tests/unit/test_support.h"

namespace {

using namespace std::chrono_literals;
using deliverytest::DeliveryTest;

class ControllerProxyTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    ASSERT_TRUE(proxy_.ready()) << proxy_.output();
  }
  testkit::ControllerStub stub_;
  testkit::TempDir dir_;
  // tinyproxy hands every request for a .test host to the stand-in, as to an upstream proxy.
  testkit::Tinyproxy proxy_{dir_, ".test", "127.0.0.1:" + std::to_string(stub_.port())};
  std::string controllerUrl_ = "http://controller.test:" + std::to_string(stub_.port());
};

TEST_F(ControllerProxyTest, ControllerNameReachedThroughHttpProxy) {
  testsupport::ScopedEnv env({{"HTTP_PROXY", proxy_.url()},
                              {"http_proxy", std::nullopt},
                              {"NO_PROXY", std::nullopt},
                              {"no_proxy", std::nullopt}});
  ControllerClient client(controllerUrl_, false, false);
  auto r = client.SendRequestWithRetry(std::chrono::steady_clock::now() + 10s, "POST",
                                       "/mergedlog?sensor=lambda_wrapper", "via proxy", {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto got = stub_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, controllerUrl_ + "/mergedlog?sensor=lambda_wrapper");
  EXPECT_NE(got[0].header("Via").find("tinyproxy"), std::string::npos);
  EXPECT_EQ(got[0].body, "via proxy");
}

TEST_F(ControllerProxyTest, NoProxyEntriesSendDirect) {
  struct Case {
    const char* noProxy;
    bool proxied;
  } cases[] = {{"", true},   {"controller.test", false},  {".test", false},          {"other.test", true},
               {"*", false}, {"controller.test:1", true}, {"CONTROLLER.TEST", false}};
  for (const auto& c : cases) {
    stub_.clear();
    testsupport::ScopedEnv env(
        {{"HTTP_PROXY", proxy_.url()}, {"NO_PROXY", c.noProxy}, {"no_proxy", std::nullopt}});
    // The test resolves the name for a direct connection; through the proxy it is never looked up.
    HttpClient client(
        HttpClientOptions{.proxyFromEnvironment = true,
                          .resolve = {"controller.test:" + std::to_string(stub_.port()) + ":127.0.0.1"}});
    HttpRequest req;
    req.method = "POST";
    req.url = controllerUrl_ + "/x";
    req.body = "b";
    req.timeoutMs = 10000;
    auto r = client.perform(req);
    ASSERT_TRUE(r.ok()) << c.noProxy << ": " << r.error().message;
    auto got = stub_.requests();
    ASSERT_EQ(got.size(), 1u) << c.noProxy;
    EXPECT_EQ(got[0].hasHeader("Via"), c.proxied) << c.noProxy;
    EXPECT_EQ(got[0].target == "/x", !c.proxied) << c.noProxy << " " << got[0].target;
  }
}

TEST_F(ControllerProxyTest, LoopbackControllerIsNeverProxied) {
  testsupport::ScopedEnv env(
      {{"HTTP_PROXY", proxy_.url()}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
  ControllerClient client(stub_.baseUrl(), false, false);
  ASSERT_TRUE(client.SendRequest(std::chrono::steady_clock::now() + 5s, "POST", "/x", "b", {}).ok());
  auto got = stub_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].hasHeader("Via"));
}

}  // namespace
