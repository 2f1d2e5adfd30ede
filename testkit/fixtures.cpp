#include "testkit/fixtures.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_server/control/controller_config.h"
#include "platform/env.h"
#include "platform/json_writer.h"

namespace testkit {

namespace {

// Numbers arrive from the agent as doubles; the fixtures are parsed the same way.
void numbersToDoubles(JsonValue& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) numbersToDoubles(item);
  }
}

}  // namespace

const std::vector<std::string>& fixtureNames() {
  static const std::vector<std::string> names = {
      "apigw_v2_post_json", "apigw_v2_get_query", "function_url_post_form", "apigw_v2_base64_body",
      "alb_single_headers", "alb_multi_value_headers", "apigw_v1_rest",
      // Sample events of AWS's libraries (fixtures/README.md names each one's source).
      "apigw_rest_go_post", "apigw_rest_powertools_multi", "apigw_rest_java_base64", "alb_go_multi_value",
      "alb_powertools_multi_query", "apigw_v2_powertools_cookies", "websocket_go_connect",
      "cloudfront_go_viewer_request"};
  return names;
}

std::string fixtureDir() {
  std::string dir = getEnv("TW_FIXTURE_DIR");
  if (!dir.empty()) return dir;
  return (std::filesystem::path(__FILE__).parent_path() / "fixtures").string();
}

Result<std::string> loadFixture(std::string_view name) {
  const std::filesystem::path path = std::filesystem::path(fixtureDir()) / (std::string(name) + ".json");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open fixture " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<EventLog> parseCapture(std::string_view text) {
  if (!JsonValue::parse(text, nullptr, false).is_object()) return Error("capture is not a JSON object");
  return decodeEventLog(text);
}

namespace {
JsonDoc::Index storeValue(EventLog& event, const JsonValue& value) {
  if (value.is_null()) return JsonDoc::kNone;
  const std::string text = value.dump();
  JsonReader reader(text);
  JsonDoc::Index at = JsonDoc::kNone;
  if (!reader.readValue(event.Doc, at) || !reader.finish()) return JsonDoc::kNone;
  return at;
}
}  // namespace

void setRequest(EventLog& event, const JsonValue& value) {
  event.RequestAt = storeValue(event, value);
}

void setResponse(EventLog& event, const JsonValue& value) {
  event.ResponseAt = storeValue(event, value);
}

Result<EventLog> fixtureEvent(std::string_view name) {
  Result<std::string> text = loadFixture(name);
  if (!text.ok()) return text.error();
  return parseCapture(text.value());
}

Result<std::string> fixtureWireText(std::string_view name) {
  Result<std::string> text = loadFixture(name);
  if (!text.ok()) return text.error();
  JsonValue doc = JsonValue::parse(text.value(), nullptr, false);
  if (doc.is_discarded()) return Error("fixture " + std::string(name) + " is not JSON");
  numbersToDoubles(doc);
  return toJsonText(doc);
}

void useKnownConfiguration(const KnownConfiguration& names) {
  resetControllerConfigForTest();
  controllerConfig.ControllerUrl = names.controllerUrl;
  controllerConfig.SkipMethods = {"HEAD", "OPTIONS"};
  controllerConfig.ContentTypeRegex = defaultContentTypeRegex;
  controllerConfig.MaxBodySize = defaultMaxBodySize;
  controllerConfig.MaxBatchSize = defaultMaxBatchSize;
  controllerConfig.SensorHostname = names.sensorHostname;
  controllerConfig.SensorInstanceName = names.sensorInstanceName;
  controllerConfig.SensorVersion = names.sensorVersion;
  contentTypePattern.compileLater(defaultContentTypeRegex);
  LambdaFunctionName = names.functionName;
}

}  // namespace testkit
