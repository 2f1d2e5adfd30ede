#pragma once
// RecordBatch: controller records already written as one JSON array text, oldest first, so
// a send needs no copy and the batch's size is known. Owned by one thread at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "log_server/normalise/controller_record.h"
#include "platform/error.h"

// How much a batch keeps while the controller cannot be reached.
struct BatchLimits {
  size_t maxRecords = 1000;
  size_t maxBytes = size_t{8} << 20;  // of JSON text
};

class RecordBatch {
 public:
  RecordBatch();

  // Appends the record's JSON. On failure (a value JSON cannot hold) the batch is unchanged.
  Status add(const ControllerEventLog& record);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Bytes of the records' JSON, commas included, brackets not.
  size_t jsonBytes() const { return text_.size() - (closed_ ? 2 : 1); }
  bool exceeds(const BatchLimits& limits) const;

  // The whole batch as one JSON array; valid until the next change.
  std::string_view arrayText();

  // Drops the oldest records until the batch is within `limits`; returns how many went.
  size_t trimToLimits(const BatchLimits& limits);
  // Puts the records of `older` before this batch's own, in their order; `older` is emptied.
  void takeOlder(RecordBatch& older);
  // Drops the oldest n records (all when n >= size()).
  void dropOldest(size_t n);
  void clear();
  // clear(), and the text's memory is freed whatever its size.
  void release();

 private:
  void openArray();

  std::string text_;  // "[" rec "," rec ... , and "]" while closed_
  // Offset just past each record's text. A vector: batches move from owner to owner with each
  // send, and a deque's move allocates.
  std::vector<size_t> ends_;
  bool closed_ = false;
};

// The record with the values of credential-bearing headers replaced, for logging only.
ControllerEventLog maskedForLog(const ControllerEventLog& record);
