#pragma once
// Captured-invocation fixtures shaped like real platform events, as the agent would send
// them, for tests, benchmarks and the local demo. Read-only files; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "log_server/intake/event_log.h"
#include "platform/error.h"

namespace testkit {

// Every stored fixture, by name:
//   apigw_v2_post_json      API Gateway HTTP API 2.0, POST with a JSON body, cookies, query
//   apigw_v2_get_query      API Gateway HTTP API 2.0, GET without body, HTTP/2.0
//   function_url_post_form  Lambda function URL, form body; text/html response
//   apigw_v2_base64_body    API Gateway HTTP API 2.0, base64-flagged multipart body
//   alb_single_headers      Application Load Balancer, single-value headers
//   alb_multi_value_headers Application Load Balancer with multi-value headers (no "headers")
//   apigw_v1_rest           API Gateway REST API, payload 1.0, a stage in the path
// and sample events of AWS's libraries (fixtures/README.md names their sources):
//   apigw_rest_go_post, apigw_rest_powertools_multi, apigw_rest_java_base64   REST APIs
//   alb_go_multi_value, alb_powertools_multi_query   load balancers with multi-value members
//   apigw_v2_powertools_cookies   HTTP API 2.0 with a cookies array
//   websocket_go_connect, cloudfront_go_viewer_request   unsupported triggers
const std::vector<std::string>& fixtureNames();

// The directory holding the fixture files: $TW_FIXTURE_DIR when set, else the source tree's.
std::string fixtureDir();

// The fixture file's text as stored (pretty-printed JSON).
Result<std::string> loadFixture(std::string_view name);

// The capture as the agent sends it: one compact JSON line, no line feed.
Result<std::string> fixtureWireText(std::string_view name);

// The capture decoded as the listeners decode it: every number a double.
Result<EventLog> fixtureEvent(std::string_view name);

// Decodes capture text as the listeners do; only a JSON object is a capture.
Result<EventLog> parseCapture(std::string_view text);

// Stores `value` in the capture as its trigger event or its response, as a listener would
// have read it (every number a double); null leaves the capture without one.
void setRequest(EventLog& event, const JsonValue& value);
void setResponse(EventLog& event, const JsonValue& value);

// Names a test gives the process-wide configuration.
struct KnownConfiguration {
  std::string controllerUrl = "127.0.0.1";
  std::string sensorHostname = "sensor-host";
  std::string sensorInstanceName = "sensor-instance";
  std::string sensorVersion = "2.4.1";
  std::string functionName = "orders-fn";
};

// Sets the configuration start-up would give for these names and default settings (HEAD and
// OPTIONS skipped, default sizes, the default content-type pattern compiled), so that records
// mapped in a test match those the extension maps with the same environment.
void useKnownConfiguration(const KnownConfiguration& names = {});

}  // namespace testkit
