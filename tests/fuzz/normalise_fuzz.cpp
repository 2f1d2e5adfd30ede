// Normalisation of arbitrary captures: any bytes that decode as a capture must map without
// crashing in every logging mode, and whatever the wire writer produces must parse back.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log_server/control/controller_config.h"
#include "log_server/intake/event_log.h"
#include "log_server/normalise/controller_record.h"
#include "log_server/normalise/event_processing.h"
#include "log_server/support/logger.h"
#include "platform/json_writer.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr int64_t kFixedNowMs = 1707600000000;

bool setUp() {
  logger.Level = DebugLevel;  // format every line, into the void
  logger.setOutputFd(::open("/dev/null", O_WRONLY));
  controllerConfig.SkipMethods = {"HEAD", "OPTIONS"};
  controllerConfig.SkipUris = {"/health"};
  controllerConfig.MaxBodySize = 64;  // small, so the size limit is reached often
  controllerConfig.SensorVersion = "1.0.0";
  contentTypePattern.compileLater(defaultContentTypeRegex);
  return true;
}

void checkWrites(const JsonValue& v) {
  std::string out;
  if (appendJsonValue(v, out).ok()) check(JsonValue::accept(out));
}
// What the controller receives: HTML-safe text with no raw control bytes, the record's own
// fields as written, and a text that reads back and writes again to itself.
void checkRecordText(const std::string& out, const ControllerEventLog& record) {
  for (unsigned char c : out) check(c >= 0x20 && c != '<' && c != '>' && c != '&');
  JsonValue back = JsonValue::parse(out, nullptr, false);
  check(back.is_array() && back.size() == 1 && back[0].is_object());
  const JsonValue& rec = back[0];
  for (const char* key :
       {"request", "response", "client_ip", "client_port", "started_at", "tries", "latencies"})
    check(rec.contains(key));
  check(rec.size() == 7 && rec.at("tries") == JsonValue::array());
  check(rec.at("client_ip") == record.ClientIp && rec.at("client_port") == record.ClientPort &&
        rec.at("started_at") == record.StartedAt);
  check(rec.at("latencies").is_object() && rec.at("latencies").size() == record.Latencies.size());
  std::string once;
  check(appendJsonValue(back, once).ok());
  JsonValue again = JsonValue::parse(once, nullptr, false);
  std::string twice;
  check(appendJsonValue(again, twice).ok() && twice == once);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<EventLog> event = decodeEventLog(text);
  if (!event.ok()) return 0;

  checkWrites(event.value().Request().toJsonValue());
  checkWrites(event.value().Response().toJsonValue());
  for (LoggingModeType mode : {DefaultMode, MetadataMode, MinimumMode, NoLoggingMode}) {
    controllerConfig.setLoggingMode(mode);
    ControllerEventLog record;
    if (!processEvent(currentCaptureSettings(kFixedNowMs), event.value(), record).ok()) continue;
    std::string out = "[";
    const Status written = appendControllerEventLog(record, out);
    if (!written.ok()) {
      check(out == "[");  // a failed write leaves the buffer as it was
      continue;
    }
    out += "]";
    check(JsonValue::accept(out));
    checkRecordText(out, record);
  }
  return 0;
}
