// Cost of normalising one capture: mapping (processEvent) and writing the record's wire JSON,
// measured apart, in time and heap allocations per record, for a 2 KiB and a 60 KiB capture;
// and decoding plus mapping per trigger kind, for captures of the same size; and one capture's
// decoding, mapping, writing and gzip with the caches cold, and after an idle gap.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "log_server/control/controller_config.h"
#include "log_server/intake/event_log.h"
#include "log_server/normalise/controller_record.h"
#include "log_server/normalise/event_processing.h"
#include "log_server/support/logger.h"
#include "platform/gzip.h"
#include "platform/json_writer.h"
#include "testkit/fixtures.h"
#include "testkit/sample_capture.h"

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

// "[7,7,...]" of exactly `n` bytes (at least 2): nothing in it needs escaping on the wire.
std::string numbersBody(size_t n) {
  std::string body = "[";
  while (body.size() + 1 < n) body += body.size() == 1 ? "7" : (body.size() + 2 < n ? ",7" : " ");
  return body + "]";
}

enum Trigger : int64_t { kHttpApi = 0, kRestApi = 1 };

// The wire text of a capture of exactly `bytes` bytes (when the fixture is smaller): the
// fixture's request with its body padded and a matching content length, the HTTP API
// fixture's response for every kind, so that only the request side differs.
std::string sizedWire(Trigger trigger, size_t bytes) {
  const bool rest = trigger == kRestApi;
  Result<std::string> wire = testkit::fixtureWireText(rest ? "apigw_rest_go_post" : "apigw_v2_post_json");
  Result<std::string> response = testkit::fixtureWireText("apigw_v2_post_json");
  if (!wire.ok() || !response.ok()) std::abort();
  JsonValue doc = JsonValue::parse(wire.value());
  doc["response"] = JsonValue::parse(response.value())["response"];
  JsonValue& request = doc["request"];
  auto setBodies = [&](size_t n) {
    const std::string body = numbersBody(std::max<size_t>(n / 2, 2));
    request["body"] = body;
    if (rest) {
      request["headers"]["Content-Length"] = std::to_string(body.size());
      request["multiValueHeaders"]["Content-Length"] = JsonValue::array({std::to_string(body.size())});
    } else {
      request["headers"]["content-length"] = std::to_string(body.size());
    }
    doc["response"]["body"] = numbersBody(std::max<size_t>(n - n / 2, 2));
    return doc.dump().size();
  };
  const size_t base = setBodies(4) - 4;
  size_t padding = bytes > base ? bytes - base : 4;
  // The length header's digits change with the body: settle in a few rounds.
  for (int i = 0; i < 4; ++i) {
    const size_t size = setBodies(padding);
    if (size == bytes) break;
    padding = padding + bytes - size;
  }
  return doc.dump();
}

// Decoded (as a listener decodes) and mapped (as the drain maps).
void decodeAndMap(const std::string& wire, EventLog& event, ControllerEventLog& record) {
  if (!decodeEventLogInto(wire, event).ok() || !processEvent(currentCaptureSettings(), event, record).ok())
    std::abort();
}

// Measured captures of the process, over every run Google Benchmark makes of a benchmark.
uint64_t measuredCaptures = 0;

// The same for the measured captures only, kept out of line so that callgrind can count their
// instructions alone.
[[gnu::noinline]] void measuredCapture(const std::string& wire, EventLog& event, ControllerEventLog& record) {
  decodeAndMap(wire, event, record);
  ++measuredCaptures;
}

// Decoding and mapping per trigger kind, at the same capture size. Instructions per capture:
// callgrind's total over the "captures" counter (every measured capture of the process) of a
// run of one benchmark such as
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measuredCapture*'
//     normalise_bench --benchmark_filter=BM_DecodeAndMap/1/6144
void BM_DecodeAndMap(benchmark::State& state) {
  configure();
  const std::string wire =
      sizedWire(static_cast<Trigger>(state.range(0)), static_cast<size_t>(state.range(1)));
  EventLog event;
  ControllerEventLog record;
  decodeAndMap(wire, event, record);  // warm: the buffers reach their size
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    measuredCapture(wire, event, record);
    benchmark::DoNotOptimize(record);
  }
  state.counters["allocs/capture"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                        benchmark::Counter::kAvgIterations);
  state.counters["captures"] = static_cast<double>(measuredCaptures);
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
  state.SetLabel(state.range(0) == kRestApi ? "REST API (payload 1.0)" : "HTTP API (payload 2.0)");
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

// Decoding, mapping, writing and gzipping one 2 KiB capture (the benchmarks' own sample) with
// the caches cold, as they are at a few captures a second: a 32 MiB walk before each.
void BM_ColdCapture(benchmark::State& state) {
  configure();
  const std::string wire = testkit::sampleCapture("8f1c2e4a-0b7d-4c7e-9a55-0c1d2e3f4a5b", 2 << 10);
  EventLog event;
  ControllerEventLog record;
  std::string out, zipped;
  bench::CacheFlush flush;
  const int stage = static_cast<int>(state.range(0));
  auto once = [&] {
    decodeAndMap(wire, event, record);
    if (stage >= 1) {
      out.clear();
      if (!appendControllerEventLog(record, out).ok()) std::abort();
    }
    if (stage >= 2 && !gzipCompress(out, zipped).ok()) std::abort();
  };
  once();
  for (auto _ : state) {
    state.PauseTiming();
    flush();
    state.ResumeTiming();
    once();
  }
  benchmark::DoNotOptimize(flush.sum());
  state.SetLabel(stage == 0 ? "decode+map" : stage == 1 ? "decode+map+write" : "decode+map+write+gzip");
}

// The same stages after 100 ms idle, as at ten captures a second, each stage's median over
// the gaps: an idle gap, unlike the walk above, also leaves the TLBs and the predictors to
// the machine's other work. What the cold time is made of, by what runs in the gap just
// before the measured capture: 0 nothing; 1 the same capture into other records and buffers
// (the code and what every capture shares warm: settings, tables, the compressor; the
// capture's own records and buffers cold); 2 the same capture into the same ones (all warm).
void BM_IdleCapture(benchmark::State& state) {
  configure();
  const std::string wire = testkit::sampleCapture("8f1c2e4a-0b7d-4c7e-9a55-0c1d2e3f4a5b", 2 << 10);
  using Clock = std::chrono::steady_clock;
  struct Buffers {
    EventLog event;
    ControllerEventLog record;
    std::string out, zipped;
  } own, other;
  std::vector<double> stages[4];
  auto pass = [&](Buffers& b, bool timed) {
    const auto t0 = Clock::now();
    if (!decodeEventLogInto(wire, b.event).ok()) std::abort();
    const auto t1 = Clock::now();
    if (!processEvent(currentCaptureSettings(), b.event, b.record).ok()) std::abort();
    const auto t2 = Clock::now();
    b.out.clear();
    if (!appendControllerEventLog(b.record, b.out).ok()) std::abort();
    const auto t3 = Clock::now();
    if (!gzipCompress(b.out, b.zipped).ok()) std::abort();
    const auto t4 = Clock::now();
    if (!timed) return;
    const Clock::time_point at[] = {t0, t1, t2, t3, t4};
    for (int i = 0; i < 4; ++i)
      stages[i].push_back(std::chrono::duration<double, std::micro>(at[i + 1] - at[i]).count());
    state.SetIterationTime(std::chrono::duration<double>(t4 - t0).count());
  };
  const int before = static_cast<int>(state.range(0));
  pass(own, false);
  pass(other, false);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (before > 0) pass(before == 1 ? other : own, false);
    pass(own, true);
  }
  const char* names[] = {"decode_us", "map_us", "write_us", "gzip_us"};
  for (int i = 0; i < 4; ++i) {
    std::sort(stages[i].begin(), stages[i].end());
    state.counters[names[i]] = stages[i][stages[i].size() / 2];
  }
  state.SetLabel(before == 0 ? "cold" : before == 1 ? "code warm, own data cold" : "warm");
}

}  // namespace

BENCHMARK(BM_ColdCapture)->DenseRange(0, 2)->Iterations(500);
BENCHMARK(BM_IdleCapture)->DenseRange(0, 2)->Iterations(40)->UseManualTime();
BENCHMARK(BM_Map)->Arg(2 << 10)->Arg(60 << 10);
BENCHMARK(BM_Write)->Arg(2 << 10)->Arg(60 << 10);
BENCHMARK(BM_DecodeAndMap)->ArgsProduct({{kHttpApi, kRestApi}, {6 << 10, 60 << 10}});
BENCHMARK_MAIN();
