#include "log_server/intake/event_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "platform/text.h"

EventQueue EventLogQueue(initialQueueSize, {maxQueuedEvents, maxQueuedEventBytes});
EventLogPool SpentEventLogs;

void EventLog::clear() {
  Doc.clear();
  RequestAt = JsonDoc::kNone;
  ResponseAt = JsonDoc::kNone;
  RequestId.clear();
  Latency = 0;
  RequestBodyTruncated = false;
  ResponseBodyTruncated = false;
}

std::unique_ptr<EventLog> EventLogPool::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!kept_.empty()) {
      std::unique_ptr<EventLog> log = std::move(kept_.back());
      kept_.pop_back();
      return log;
    }
  }
  return std::make_unique<EventLog>();
}

void EventLogPool::give(std::unique_ptr<EventLog> log) {
  if (!log || log->Doc.capacityBytes() + log->RequestId.capacity() > kMaxKeptBytes) return;
  log->clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_.size() < kMaxKept) kept_.push_back(std::move(log));
}

void EventLogPool::release() {
  std::vector<std::unique_ptr<EventLog>> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  dropped.swap(kept_);
}

namespace {

constexpr size_t kDecodeReserveBytes = 256 * 1024;

enum class Field {
  kNone,
  kRequest,
  kResponse,
  kRequestId,
  kLatency,
  kRequestBodyTruncated,
  kResponseBodyTruncated
};

// The six keys differ even when letter case is ignored, so a match ignoring case is the
// exact match whenever there is one.
Field fieldFor(std::string_view name) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"request", Field::kRequest},
      {"response", Field::kResponse},
      {"request_id", Field::kRequestId},
      {"latency", Field::kLatency},
      {"requestBodyTruncated", Field::kRequestBodyTruncated},
      {"responseBodyTruncated", Field::kResponseBodyTruncated},
  };
  // The agent writes them as they stand: try that first, then ignoring case.
  for (const auto& [key, field] : kFields) {
    if (name == key) return field;
  }
  for (const auto& [key, field] : kFields) {
    if (equalsIgnoreCase(name, key)) return field;
  }
  return Field::kNone;
}

const char* kindName(JsonReader::Kind kind) {
  switch (kind) {
    case JsonReader::Kind::kObject:
      return "object";
    case JsonReader::Kind::kArray:
      return "array";
    case JsonReader::Kind::kString:
      return "string";
    case JsonReader::Kind::kNumber:
      return "number";
    case JsonReader::Kind::kTrue:
    case JsonReader::Kind::kFalse:
      return "bool";
    default:
      return "value";
  }
}

// Reads one member's value into its field. A value of the wrong type is remembered in
// `typeError` (the first one only) and stepped over, so that a syntax error later in the
// text still takes precedence, as it does in Go's decoder.
bool readField(JsonReader& reader, Field field, std::string_view name, EventLog& log,
               std::string& typeError) {
  using Kind = JsonReader::Kind;
  Kind kind = reader.peek();
  if (kind == Kind::kNull) {
    // null empties a map field and leaves the others as they are.
    if (field == Field::kRequest) log.RequestAt = JsonDoc::kNone;
    if (field == Field::kResponse) log.ResponseAt = JsonDoc::kNone;
    return reader.skipValue();
  }
  const char* want = nullptr;
  switch (field) {
    case Field::kNone:
      return reader.skipValue();
    case Field::kRequest:
    case Field::kResponse:
      if (kind == Kind::kObject)
        return reader.readValue(log.Doc, field == Field::kRequest ? log.RequestAt : log.ResponseAt);
      want = "object";
      break;
    case Field::kRequestId:
      if (kind == Kind::kString) return reader.readString(log.RequestId);
      want = "string";
      break;
    case Field::kLatency:
      if (kind == Kind::kNumber) return reader.readNumber(log.Latency);
      want = "float64";
      break;
    case Field::kRequestBodyTruncated:
    case Field::kResponseBodyTruncated:
      if (kind == Kind::kTrue || kind == Kind::kFalse) {
        (field == Field::kRequestBodyTruncated ? log.RequestBodyTruncated : log.ResponseBodyTruncated) =
            kind == Kind::kTrue;
        return reader.skipValue();
      }
      want = "bool";
      break;
  }
  if (typeError.empty() && kind != Kind::kInvalid && kind != Kind::kEnd) {
    typeError = fmt::format("cannot unmarshal {} into field {} of type {} at offset {}", kindName(kind), name,
                            want, reader.offset());
  }
  return reader.skipValue();
}

Status decode(std::string_view data, EventLog& log) {
  JsonReader reader(data);
  reader.limitValues(kMaxCaptureValues);
  log.clear();
  // Room for the usual capture in one go: its strings are never longer than the text, and
  // each value takes at least a few bytes of it. A big capture grows as it is read instead.
  log.Doc.reserve(std::min(data.size(), kDecodeReserveBytes));
  JsonReader::Kind kind = reader.peek();
  if (kind != JsonReader::Kind::kObject) {
    if (!reader.skipValue() || !reader.finish()) return reader.error();
    if (kind == JsonReader::Kind::kNull) return Status::Ok();
    return Error(fmt::format("cannot unmarshal {} into a value of type EventLog", kindName(kind)));
  }
  reader.beginObject();
  std::string typeError;
  // Some member names are longer than a string holds in place: keep one per thread.
  static thread_local std::string name;
  bool first = true;
  while (reader.nextMember(first, name)) {
    if (!readField(reader, fieldFor(name), name, log, typeError)) break;
  }
  if (name.capacity() > 256) std::string().swap(name);  // an odd capture's huge name is not kept
  if (!reader.finish()) return reader.error();
  if (!typeError.empty()) return Error(std::move(typeError));
  return Status::Ok();
}

}  // namespace

Status decodeEventLogInto(std::string_view data, EventLog& out) {
  Status decoded = Status::Ok();
  try {
    decoded = decode(data, out);
  } catch (const std::exception& e) {  // only allocation failures can get here
    decoded = Error(fmt::format("cannot decode event: {}", e.what()));
  }
  if (!decoded.ok()) out.clear();
  return decoded;
}

size_t recordBytes(const EventLog& log) {
  return sizeof(EventLog) + log.Doc.capacityBytes() + log.RequestId.capacity();
}

Result<EventLog> decodeEventLog(std::string_view data) {
  EventLog log;
  if (Status s = decodeEventLogInto(data, log); !s.ok()) return s.error();
  return log;
}
