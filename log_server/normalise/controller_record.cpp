#include "log_server/normalise/controller_record.h"

#include <limits>

#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/codec.h"
#include "platform/json_writer.h"
#include "platform/small_sort.h"
#include "platform/text.h"
#include "platform/time_layout.h"

Status appendControllerEventLog(const ControllerEventLog& r, std::string& out) {
  const size_t start = out.size();
  auto fail = [&](const Status& s) {
    out.resize(start);
    return s;
  };
  out += "{\"request\":";
  out += r.Request.empty() ? std::string_view("null") : std::string_view(r.Request);
  out += ",\"response\":";
  out += r.Response.empty() ? std::string_view("null") : std::string_view(r.Response);
  out += ",\"client_ip\":";
  appendJsonString(r.ClientIp, out);
  out += ",\"client_port\":";
  appendJsonInteger(r.ClientPort, out);
  out += ",\"started_at\":";
  appendJsonUnsigned(r.StartedAt, out);
  out += ",\"tries\":[";
  for (size_t i = 0; i < r.Tries.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (Status s = appendJsonValue(r.Tries[i], out); !s.ok()) return fail(s);
  }
  out += "],\"latencies\":{";
  bool first = true;
  for (const auto& [name, value] : r.Latencies) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(name, out);
    out.push_back(':');
    appendJsonInteger(value, out);
  }
  out += "}}";
  return Status::Ok();
}

Status appendControllerEventLogs(std::span<const ControllerEventLog> records, std::string& out) {
  const size_t start = out.size();
  out.push_back('[');
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (Status s = appendControllerEventLog(records[i], out); !s.ok()) {
      out.resize(start);
      return s;
    }
  }
  out.push_back(']');
  return Status::Ok();
}

int64_t convertTimeToTimestampMs(std::string_view t, int64_t now) {
  Result<UnixInstant> parsed = parseCommonLogTime(t);
  if (!parsed.ok()) {
    logger.Warn("[Tarnwick] Error parsing time: {}", parsed.error().message);
    return now;
  }
  // Nanoseconds since the epoch, clamped to what int64 holds, then whole milliseconds
  // (truncated toward zero, as an integer division of the nanosecond count).
  const __int128 nanos = static_cast<__int128>(parsed.value().seconds) * 1000000000 + parsed.value().nanos;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  const int64_t clamped = static_cast<int64_t>(nanos > kMax ? kMax : (nanos < kMin ? kMin : nanos));
  return clamped / 1000000;
}

void RecordHeaders::clear() {
  text_.clear();
  entries_.clear();
}

void RecordHeaders::addCaptured(JsonNode headers) {
  if (!headers.isObject()) return;
  for (size_t i = 0; i < headers.size(); ++i) addCaptured(headers.keyAt(i), headers.valueAt(i));
}

void RecordHeaders::addCaptured(std::string_view name, JsonNode value) {
  Entry e;
  e.nameBegin = static_cast<uint32_t>(text_.size());
  appendLowerCase(name, text_);
  e.nameSize = static_cast<uint32_t>(text_.size() - e.nameBegin);
  e.captured = value;
  entries_.push_back(e);
}

bool RecordHeaders::addJoined(std::string_view name, JsonNode values, std::string_view separator) {
  Entry e;
  e.own = true;
  e.nameBegin = static_cast<uint32_t>(text_.size());
  appendLowerCase(name, text_);
  e.nameSize = static_cast<uint32_t>(text_.size() - e.nameBegin);
  e.valueBegin = static_cast<uint32_t>(text_.size());
  bool any = false;
  for (size_t i = 0; i < values.size() && values.isArray(); ++i) {
    const JsonNode v = values.at(i);
    if (!v.isString()) continue;
    if (any) text_.append(separator);
    text_.append(v.text());
    any = true;
  }
  if (!any) {
    text_.resize(e.nameBegin);
    return false;
  }
  e.valueSize = static_cast<uint32_t>(text_.size() - e.valueBegin);
  entries_.push_back(e);
  return true;
}

void RecordHeaders::set(std::string_view name, std::string_view value) {
  Entry e;
  e.own = true;
  e.nameBegin = static_cast<uint32_t>(text_.size());
  text_.append(name);
  e.nameSize = static_cast<uint32_t>(name.size());
  e.valueBegin = static_cast<uint32_t>(text_.size());
  text_.append(value);
  e.valueSize = static_cast<uint32_t>(value.size());
  entries_.push_back(e);
}

void RecordHeaders::appendTo(std::string& out) {
  // Stable: of equal names the one added last comes last, and it is the one kept.
  stableSortSmall(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    return bytesBefore(at(a.nameBegin, a.nameSize), at(b.nameBegin, b.nameSize));
  });
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    const std::string_view name = at(e.nameBegin, e.nameSize);
    if (i + 1 < entries_.size() && name == at(entries_[i + 1].nameBegin, entries_[i + 1].nameSize)) continue;
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(name, out);
    out.push_back(':');
    if (e.own) {
      appendJsonString(at(e.valueBegin, e.valueSize), out);
    } else {
      appendJsonNode(e.captured, out);
    }
  }
  out.push_back('}');
}
