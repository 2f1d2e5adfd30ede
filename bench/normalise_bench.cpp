// Cost of normalising one capture: mapping (processEvent) and writing the record's wire JSON,
// measured apart, in time and heap allocations per record, for a 2 KiB and a 60 KiB capture.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/bench_support.h"
#include "log_server/control/controller_config.h"
#include "log_server/intake/event_log.h"
#include "log_server/normalise/controller_record.h"
#include "log_server/normalise/event_processing.h"
#include "log_server/support/logger.h"
#include "platform/json_writer.h"
#include "testkit/fixtures.h"

// Every heap allocation of the process is counted. (GCC mistakes the malloc/free pairs
// below for mismatched ones.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using bench::configure;

// A JSON array text of about `bytes` bytes.
std::string jsonBody(size_t bytes) {
  std::string body = "[";
  for (int i = 0; body.size() + 40 < bytes; ++i) {
    if (i) body += ',';
    body += "{\"sku\":\"item-" + std::to_string(i) + "\",\"qty\":" + std::to_string(i % 7) + ",\"ok\":true}";
  }
  return body + "]";
}

// The API Gateway POST fixture with request and response bodies making a capture of about
// `bytes` bytes of wire text.
EventLog capture(size_t bytes) {
  Result<std::string> wire = testkit::fixtureWireText("apigw_v2_post_json");
  if (!wire.ok()) std::abort();
  JsonValue doc = JsonValue::parse(wire.value());
  const size_t base = wire.value().size();
  const size_t each = bytes > base ? (bytes - base) / 2 : 16;
  const std::string body = jsonBody(each);
  doc["request"]["body"] = body;
  doc["request"]["headers"]["content-length"] = std::to_string(body.size());
  doc["response"]["body"] = jsonBody(each);
  Result<EventLog> event = decodeEventLog(doc.dump());
  if (!event.ok()) std::abort();
  return std::move(event.value());
}

void BM_Map(benchmark::State& state) {
  configure();
  const EventLog event = capture(static_cast<size_t>(state.range(0)));
  ControllerEventLog record;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    if (!processEvent(currentCaptureSettings(), event, record).ok()) state.SkipWithError("mapping failed");
    benchmark::DoNotOptimize(record);
  }
  state.counters["allocs/record"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                       benchmark::Counter::kAvgIterations);
}

void BM_Write(benchmark::State& state) {
  configure();
  const EventLog event = capture(static_cast<size_t>(state.range(0)));
  ControllerEventLog record;
  if (!processEvent(currentCaptureSettings(), event, record).ok()) std::abort();
  std::string out;  // reused, as the drain reuses its batch buffer
  out.reserve(1 << 20);
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    out.clear();
    if (!appendControllerEventLog(record, out).ok()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/record"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                       benchmark::Counter::kAvgIterations);
  state.counters["record_bytes"] = static_cast<double>(out.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

}  // namespace

BENCHMARK(BM_Map)->Arg(2 << 10)->Arg(60 << 10);
BENCHMARK(BM_Write)->Arg(2 << 10)->Arg(60 << 10);
BENCHMARK_MAIN();
