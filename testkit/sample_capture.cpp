#include "testkit/sample_capture.h"

#include "testkit/fixtures.h"

namespace testkit {

namespace {

const JsonValue& captureTemplate() {
  static const JsonValue tpl = [] {
    auto text = fixtureWireText("apigw_v2_post_json");
    JsonValue v = text.ok() ? JsonValue::parse(text.value(), nullptr, false) : JsonValue();
    return v.is_discarded() ? JsonValue() : v;
  }();
  return tpl;
}

}  // namespace

std::string sampleCapture(std::string_view requestId, size_t targetBytes) {
  JsonValue capture = captureTemplate();
  if (!capture.is_object()) return {};
  capture["request_id"] = std::string(requestId);
  std::string bare = capture.dump();
  if (bare.size() + 16 < targetBytes) {
    std::string pad(targetBytes - bare.size() - 16, 'x');
    std::string body = "{\"item\":\"book\",\"pad\":\"" + pad + "\"}";
    capture["request"]["body"] = body;
    capture["request"]["headers"]["content-length"] = std::to_string(body.size());
  }
  return capture.dump();
}

}  // namespace testkit
