#pragma once
// ControllerEventLog, the normalised record the controller receives, with its wire JSON form,
// and the time stamps of captured times. Pure functions; a record belongs to one thread.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json_reader.h"

// One normalised invocation. Request and Response hold their sections already written as
// compact JSON objects (empty before mapping, written as null), so that the mappings build no
// tree and the batch only copies their text.
struct ControllerEventLog {
  std::string Request;
  std::string Response;
  std::string ClientIp;
  int64_t ClientPort = 0;
  uint64_t StartedAt = 0;
  std::vector<JsonValue> Tries;              // always empty: written as []
  std::map<std::string, int64_t> Latencies;  // one entry, "request"
};

// The "headers" object of a record section: the captured headers under their lower-cased
// names (of names equal once lower-cased, the last in byte order of the captured names wins),
// then the extension's own, which replace a captured header of the same name. Written in
// byte order of the names. Reusable: clear() keeps the memory.
class RecordHeaders {
 public:
  void clear();
  // Adds every member of `headers` (an object; anything else has none), values unchanged.
  void addCaptured(JsonNode headers);
  // Adds one captured header, its value unchanged.
  void addCaptured(std::string_view name, JsonNode value);
  // Adds one captured header whose value is the text elements of the array `values` joined
  // with `separator`; nothing when it holds no text. False when nothing was added.
  bool addJoined(std::string_view name, JsonNode values, std::string_view separator);
  // Adds (or replaces) a header of the extension's own.
  void set(std::string_view name, std::string_view value);
  void appendTo(std::string& out);

 private:
  struct Entry {
    uint32_t nameBegin = 0, nameSize = 0;    // in text_
    uint32_t valueBegin = 0, valueSize = 0;  // in text_, for our own headers
    JsonNode captured;                       // for captured headers
    bool own = false;
  };
  std::string_view at(uint32_t begin, uint32_t size) const { return {text_.data() + begin, size}; }

  std::string text_;
  std::vector<Entry> entries_;
};

// Appends the record as one compact JSON object, members in the fixed order "request",
// "response", "client_ip", "client_port", "started_at", "tries", "latencies". Fails only when
// a value in Tries cannot be written (a NaN or infinite float); `out` is then restored.
Status appendControllerEventLog(const ControllerEventLog& record, std::string& out);

// Appends the records as one JSON array ("[]" when there are none); on failure `out` is restored.
Status appendControllerEventLogs(std::span<const ControllerEventLog> records, std::string& out);

// Milliseconds since the Unix epoch of a "02/Jan/2006:15:04:05 -0700" time text. Instants
// whose nanosecond count does not fit in int64 (before 1677-09-21 or after 2262-04-11) are
// clamped to that range. An unparsable text logs "[Tarnwick] Error parsing time: ..." (warn)
// and gives `now`.
int64_t convertTimeToTimestampMs(std::string_view t, int64_t now);
