#pragma once
// EventLog: one captured invocation as the agent sends it (one JSON object), and its
// decoding from the agent's wire format.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json_reader.h"

struct EventLog {
  JsonValue Request;   // the trigger event: an object, or null when absent
  JsonValue Response;  // the handler's response: an object, or null when absent
  std::string RequestId;
  double Latency = 0;
  bool RequestBodyTruncated = false;
  bool ResponseBodyTruncated = false;
};

// Decodes one wire record; the literal null yields an all-empty record.
Result<EventLog> decodeEventLog(std::string_view data);
