#include "log_server/deliver/record_batch.h"

#include "log_server/support/masking.h"
#include "platform/json_writer.h"

namespace {

// Above this the buffer goes back to the allocator once the batch is delivered: an outage
// must not leave the process holding its peak forever.
constexpr size_t kKeptCapacity = size_t{1} << 20;

// The section's text with credential-bearing values masked. Written by our own writer, the
// text reads back to a tree that writes the same bytes, so only the masked values change.
void maskHeaders(std::string& section) {
  if (section.empty()) return;
  Result<JsonValue> tree = parseJsonValue(section);
  if (!tree.ok() || !tree.value().is_object() || !maskCredentials(tree.value())) return;
  if (Result<std::string> text = toJsonText(tree.value()); text.ok()) section = std::move(text).value();
}

}  // namespace

ControllerEventLog maskedForLog(const ControllerEventLog& record) {
  ControllerEventLog copy = record;
  maskHeaders(copy.Request);
  maskHeaders(copy.Response);
  return copy;
}

RecordBatch::RecordBatch() {
  openArray();
}

void RecordBatch::openArray() {
  text_.assign(1, '[');
  closed_ = false;
}

Status RecordBatch::add(const ControllerEventLog& record) {
  if (closed_) {
    text_.pop_back();
    closed_ = false;
  }
  const size_t start = text_.size();
  if (!ends_.empty()) text_.push_back(',');
  if (Status s = appendControllerEventLog(record, text_); !s.ok()) {
    text_.resize(start);
    return s;
  }
  ends_.push_back(text_.size());
  return Status::Ok();
}

bool RecordBatch::exceeds(const BatchLimits& limits) const {
  return size() > limits.maxRecords || jsonBytes() > limits.maxBytes;
}

std::string_view RecordBatch::arrayText() {
  if (!closed_) {
    text_.push_back(']');
    closed_ = true;
  }
  return text_;
}

size_t RecordBatch::trimToLimits(const BatchLimits& limits) {
  size_t drop = 0;
  while (drop < size()) {
    size_t records = size() - drop;
    // Bytes left after dropping: from the start of record `drop` to the last record's end.
    size_t bytes = ends_.back() - (drop == 0 ? 1 : ends_[drop - 1] + 1);
    if (records <= limits.maxRecords && bytes <= limits.maxBytes) break;
    ++drop;
  }
  dropOldest(drop);
  return drop;
}

void RecordBatch::takeOlder(RecordBatch& older) {
  if (older.empty()) return;
  if (empty()) {
    std::swap(text_, older.text_);
    std::swap(ends_, older.ends_);
    std::swap(closed_, older.closed_);
    older.clear();
    return;
  }
  // "[" older's records "," own records: the older ends stay, the own ones move by the
  // older records' bytes and the comma.
  const size_t olderBytes = older.jsonBytes();
  std::string joined;
  joined.reserve(olderBytes + jsonBytes() + 3);
  joined.push_back('[');
  joined.append(older.text_, 1, olderBytes);
  joined.push_back(',');
  joined.append(text_, 1, jsonBytes());
  for (size_t& end : ends_) end += olderBytes + 1;
  ends_.insert(ends_.begin(), older.ends_.begin(), older.ends_.end());
  text_ = std::move(joined);
  closed_ = false;
  older.clear();
}

void RecordBatch::dropOldest(size_t n) {
  if (n == 0) return;
  if (n >= size()) {
    clear();
    return;
  }
  const size_t from = 1;
  const size_t to = ends_[n - 1] + 1;  // past the comma after the last dropped record
  text_.erase(from, to - from);
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(n));
  for (size_t& end : ends_) end -= to - from;
}

void RecordBatch::release() {
  std::vector<size_t>().swap(ends_);
  std::string().swap(text_);
  openArray();
}

void RecordBatch::clear() {
  ends_.clear();
  if (text_.capacity() > kKeptCapacity) {
    std::string().swap(text_);
  }
  openArray();
}
