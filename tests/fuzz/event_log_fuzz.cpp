// Capture decoding and the JSON scanner: any bytes must decode or fail cleanly, and the
// reader, the scanner and nlohmann's strict parser must agree where their rules meet.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log_server/intake/event_log.h"
#include "platform/json_reader.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto one = exactlyOneJsonValue(text);
  if (one) {
    // The value's own text: inside the input, trimmed, and itself exactly one value.
    check(!one->empty() && one->data() >= text.data() &&
          one->data() + one->size() <= text.data() + text.size());
    check(!isSpace(one->front()) && !isSpace(one->back()));
    auto again = exactlyOneJsonValue(*one);
    check(again && again->data() == one->data() && again->size() == one->size());
  }

  auto log = decodeEventLog(text);
  if (log.ok()) {
    check(one.has_value());
    check(log.value().Request().isNull() || log.value().Request().isObject());
    check(log.value().Response().isNull() || log.value().Response().isObject());
  }

  auto value = parseJsonValue(text);

  // The document reader takes exactly the texts the tree reader takes, fails with the same
  // error, and reads the same value.
  {
    JsonReader reader(text);
    JsonDoc doc;
    JsonDoc::Index at = JsonDoc::kNone;
    const bool read = reader.readValue(doc, at) && reader.finish();
    check(read == value.ok());
    if (read) check(doc.node(at).toJsonValue() == value.value());
    if (!read) check(reader.error().message == value.error().message);
  }
  if (value.ok()) {
    check(one.has_value());
    // Every string came out as valid UTF-8 (dump throws otherwise) and reads back the same.
    auto reread = parseJsonValue(value.value().dump());
    check(reread.ok() && reread.value() == value.value());
  }

  // Whatever the strict parser takes, the scanner takes; where both readers take a text
  // they read the same value. (nlohmann stops at a NUL byte as if the input ended there.)
  if (text.find('\0') == std::string_view::npos && JsonValue::accept(text.begin(), text.end())) {
    check(one.has_value());
    JsonValue strict = JsonValue::parse(text.begin(), text.end(), nullptr, false);
    if (value.ok() && !strict.is_discarded()) check(strict == value.value());
  }
  return 0;
}
