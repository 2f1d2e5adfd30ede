// Normalisation of arbitrary captures: any bytes that decode as a capture must map without
// crashing in every logging mode, and whatever the wire writer produces must parse back.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log_server/event_log.h"
#include "log_server/log_handler/controller_config.h"
#include "log_server/log_handler/controller_record.h"
#include "log_server/log_handler/event_processing.h"
#include "log_server/logger.h"
#include "platform/json_writer.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

int64_t fixedNow() {
  return 1707600000000;
}

bool setUp() {
  logger.Level = DebugLevel;  // format every line, into the void
  logger.setOutputFd(::open("/dev/null", O_WRONLY));
  controllerConfig.SkipMethods = {"HEAD", "OPTIONS"};
  controllerConfig.SkipUris = {"/health"};
  controllerConfig.MaxBodySize = 64;  // small, so the size limit is reached often
  controllerConfig.SensorVersion = "1.0.0";
  contentTypeCompiledRegex = std::make_unique<RE2>(defaultContentTypeRegex);
  nowMs = &fixedNow;
  return true;
}

void checkWrites(const JsonValue& v) {
  std::string out;
  if (appendJsonValue(v, out).ok()) check(JsonValue::accept(out));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<EventLog> event = decodeEventLog(text);
  if (!event.ok()) return 0;

  checkWrites(event.value().Request);
  checkWrites(event.value().Response);
  for (LoggingModeType mode : {DefaultMode, MetadataMode, MinimumMode, NoLoggingMode}) {
    controllerConfig.setLoggingMode(mode);
    ControllerEventLog record;
    if (!processEvent(event.value(), record).ok()) continue;
    std::string out = "[";
    const Status written = appendControllerEventLog(record, out);
    if (!written.ok()) {
      check(out == "[");  // a failed write leaves the buffer as it was
      continue;
    }
    out += "]";
    check(JsonValue::accept(out));
  }
  return 0;
}
