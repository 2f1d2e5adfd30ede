// The real extension reaching the controller over TLS (verified or not), HTTP/2 (nghttpd)
// and a real proxy (tinyproxy), all on loopback.

#include <gtest/gtest.h>

#include "testkit/local_daemons.h"
#include "tests/e2e/delivery_harness.h"

namespace {

using namespace deliverye2e;

TEST(DeliveryTransportE2E, TlsControllerIsRefusedUntilVerificationIsTurnedOff) {
  testkit::TempDir dir;
  auto cert = testkit::makeSelfSignedCertificate(dir);
  ASSERT_TRUE(cert);
  testkit::ControllerStub stub({.tls = true, .certFile = cert->certFile, .keyFile = cert->keyFile});
  {
    ExtensionRun run("127.0.0.1", stub.port(), {{"TW_RELAY_PROTOCOL", "HTTPS"}});
    run.start();
    run.send("c1");
    // Three refused handshakes, then the batch is kept.
    EXPECT_TRUE(run.waitForOutput("[Tarnwick] failed to send event to controller: all attempts failed: "))
        << run.output();
    EXPECT_NE(run.output().find("SSL certificate problem: self-signed certificate"), std::string::npos);
    EXPECT_EQ(stub.arrivals(), 0u);
    EXPECT_EQ(run.shutdown(1000ms), 0);
  }
  ExtensionRun run("127.0.0.1", stub.port(),
                   {{"TW_RELAY_PROTOCOL", "https"}, {"TW_SERVER_CERT_VERIFY", "false"}});
  run.start();
  run.send("c1");
  ASSERT_TRUE(waitForIds(stub, 1)) << run.output();
  EXPECT_EQ(deliveredIds(stub), ids(1, 1));
  EXPECT_EQ(run.shutdown(), 0);
}

TEST(DeliveryTransportE2E, Http2IsNegotiatedWithAnHttp2Controller) {
  testkit::TempDir dir;
  auto cert = testkit::makeSelfSignedCertificate(dir);
  ASSERT_TRUE(cert);
  testkit::Nghttpd h2(dir, *cert);
  ASSERT_TRUE(h2.ready()) << h2.output();
  ExtensionRun run("127.0.0.1", h2.port(),
                   {{"TW_RELAY_PROTOCOL", "https"}, {"TW_SERVER_CERT_VERIFY", "false"}});
  run.start();
  run.send("c1");
  // nghttpd prints the frames of every stream; only an h2 connection has them.
  ASSERT_TRUE(h2.waitForOutput(":path: /mergedlog?sensor=lambda_wrapper", 10s)) << h2.output();
  EXPECT_TRUE(h2.waitForOutput(":path: /tarnwick/heartbeat/v1?sensor=lambda_wrapper", 5s));
  std::string frames = h2.output();
  EXPECT_NE(frames.find("x-tw-sensor-hostname: sensor-host"), std::string::npos);
  EXPECT_NE(frames.find("content-encoding: gzip"), std::string::npos);
  EXPECT_EQ(run.shutdown(), 0);
  // A 404 from nghttpd is a reply: the batch went out once.
  std::string out = h2.output();
  size_t n = 0;
  for (size_t at = out.find(":path: /mergedlog"); at != std::string::npos;
       at = out.find(":path: /mergedlog", at + 1))
    ++n;
  EXPECT_EQ(n, 1u);
}

TEST(DeliveryTransportE2E, ANonLoopbackControllerNameGoesThroughTheProxy) {
  testkit::ControllerStub stub;
  testkit::TempDir dir;
  // tinyproxy passes every .test request to the stand-in, as to an upstream proxy: the name
  // is never looked up anywhere.
  testkit::Tinyproxy proxy(dir, ".test", "127.0.0.1:" + std::to_string(stub.port()));
  ASSERT_TRUE(proxy.ready()) << proxy.output();
  ExtensionRun run("controller.test", stub.port(),
                   {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "other.test,.example"}});
  run.start();
  run.send("c1");
  ASSERT_TRUE(waitForIds(stub, 1)) << run.output() << proxy.output();
  auto events = stub.requests(kEvents);
  ASSERT_EQ(events.size(), 1u);
  std::string base = "http://controller.test:" + std::to_string(stub.port());
  EXPECT_EQ(events[0].target, base + kEvents);
  EXPECT_NE(events[0].header("Via").find("tinyproxy"), std::string::npos);
  EXPECT_EQ(run.shutdown(), 0);
}

}  // namespace
