#pragma once
// EventLog: one captured invocation as the agent sends it (one JSON object), its decoding
// from the agent's wire format, and EventLogQueue, which carries records from the listeners
// to the drain. Decoding is a pure function; the queue is safe from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_queue.h"
#include "platform/error.h"
#include "platform/json_reader.h"

struct EventLog {
  // The trigger event and the handler's response: objects, or null when absent. Both live
  // in `Doc`, which owns every captured value.
  JsonNode Request() const { return Doc.node(RequestAt); }
  JsonNode Response() const { return Doc.node(ResponseAt); }

  JsonDoc Doc;
  JsonDoc::Index RequestAt = JsonDoc::kNone;
  JsonDoc::Index ResponseAt = JsonDoc::kNone;
  std::string RequestId;
  double Latency = 0;
  bool RequestBodyTruncated = false;
  bool ResponseBodyTruncated = false;

  // Back to an empty record, keeping the memory.
  void clear();
};

// Most JSON values one capture may hold (a failed decoding beyond): a value costs about 30
// bytes once decoded, however few it took on the wire, so this bounds a record to a few MiB.
inline constexpr size_t kMaxCaptureValues = 65536;

// The memory a decoded record occupies: what the queue's bound counts.
size_t recordBytes(const EventLog& log);

// Decodes one wire record; the literal null yields an all-empty record.
Result<EventLog> decodeEventLog(std::string_view data);
// The same into `out` (cleared first, its memory reused); on failure `out` holds no record.
Status decodeEventLogInto(std::string_view data, EventLog& out);

// Records the drain is done with, kept for the listeners to decode into: a capture then costs
// no allocation, where a fresh record took several blocks that the drain freed again on its
// own thread, the allocator's slowest pattern. Bounded in count and in each record's size.
// Safe from any thread.
class EventLogPool {
 public:
  // A cleared record: a kept one, or a new one when none is kept.
  std::unique_ptr<EventLog> take();
  // Keeps the record for reuse, unless the pool is full or the record grew large.
  void give(std::unique_ptr<EventLog> log);
  // Frees every kept record (when the load is over).
  void release();

  static constexpr size_t kMaxKept = 64;
  static constexpr size_t kMaxKeptBytes = 16 * 1024;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<EventLog>> kept_;
};

// Process-wide: the listener threads take records from it and the drain hands them back.
extern EventLogPool SpentEventLogs;

// Room reserved at start; the queue grows beyond it on demand, up to the bounds below.
inline constexpr size_t initialQueueSize = 1024;
// A drain that falls behind must not let memory grow without limit: puts beyond either
// bound fail and the listener drops the record.
inline constexpr size_t maxQueuedEvents = 10000;
inline constexpr size_t maxQueuedEventBytes = size_t{32} << 20;  // of decoded records (recordBytes)

// Each item owns its record; its weight is the memory the record occupies (recordBytes).
using EventQueue = BlockingQueue<std::unique_ptr<EventLog>>;

// Process-wide: every listener thread puts into it, the drain takes from it (start-up hands
// the drain its address); created at program load.
extern EventQueue EventLogQueue;
