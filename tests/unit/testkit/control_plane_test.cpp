// The control-plane stand-in's signature check must be a real one: a request signed by curl is
// accepted as sent and refused once its body is changed after signing.
#include "testkit/control_plane.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "platform/http_client.h"

namespace {

TEST(ControlPlaneStub, SignatureCheckCoversTheBody) {
  curl_global_init(CURL_GLOBAL_ALL);
  testkit::ControlPlaneStub stub;
  ASSERT_TRUE(stub.running());
  const auto& id = stub.identity();

  // Capture what curl sends, signature included, on a server of our own.
  httplib::Server capture;
  httplib::Headers captured;
  capture.Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    captured = req.headers;
    res.set_content("{}", "application/json");
  });
  int capturePort = capture.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { capture.listen_after_bind(); });
  while (!capture.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string path = "/2015-03-31/functions/" + id.functionName + "/configuration";
  const std::string body = R"({"Environment":{"Variables":{"A":"1"}}})";
  HttpClient http;
  HttpRequest req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:" + std::to_string(capturePort) + path;
  req.awsSigV4 = "aws:amz:" + id.region + ":lambda";
  req.awsCredentials = id.accessKeyId + ":" + id.secretAccessKey;
  req.headers = {{"X-Amz-Security-Token", id.sessionToken}, {"Content-Type", "application/json"}};
  req.body = body;
  auto sent = http.perform(req);
  http.closeIdle();  // the server's stop would otherwise wait out the kept-alive connection
  capture.stop();
  serving.join();
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_EQ(captured.count("Authorization"), 1u);

  // Replay it to the stand-in under the same Host, once as signed and once with another body.
  httplib::Headers replay;
  for (const char* name : {"Authorization", "X-Amz-Date", "X-Amz-Security-Token", "Host"}) {
    auto it = captured.find(name);
    ASSERT_NE(it, captured.end()) << name;
    replay.emplace(it->first, it->second);
  }
  struct Case {
    std::string body;
    int wantStatus;
  } cases[] = {{body, 200}, {R"({"Environment":{"Variables":{"A":"2"}}})", 403}};
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", stub.port());
    auto res = client.Put(path.c_str(), replay, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.wantStatus) << res->body;
    if (c.wantStatus == 403) {
      EXPECT_EQ(res->get_header_value("X-Amzn-ErrorType").rfind("InvalidSignature", 0), 0u);
    }
  }
  EXPECT_EQ(stub.state().variables, (std::map<std::string, std::string>{{"A", "1"}}));
}

}  // namespace
