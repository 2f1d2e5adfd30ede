// Cost of one capture end to end on the drain's real path (decode, queue, map, write, gzip,
// send to a stand-in controller on loopback), for 2 KiB and 60 KiB captures at batch sizes 1
// and 16, beside its floor (the work no forwarder can skip: gzip the batch's record bytes at the
// level we ship and POST them on a kept-alive libcurl easy handle, reading the reply), and each
// stage on its own. CPU time is the benchmark thread's own: the
// stand-in controller's threads are not in it. Heap allocations (malloc, calloc, realloc: C++ and
// C libraries alike) are counted on that thread.
//
// `pipeline_bench --instructions=ours|floor --size=BYTES --batch=N --captures=N` runs the same
// work once for counting instructions under callgrind (bench/run_bench.sh does this): only
// measuredCaptures is collected (--collect-atstart=no --toggle-collect='*measuredCaptures*').
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <libdeflate.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "log_server/control/controller_config.h"
#include "log_server/control/logging_mode.h"
#include "log_server/deliver/controller_client.h"
#include "log_server/deliver/controller_send.h"
#include "log_server/deliver/drain.h"
#include "log_server/deliver/record_batch.h"
#include "log_server/intake/event_log.h"
#include "log_server/normalise/event_processing.h"
#include "log_server/support/logger.h"
#include "platform/gzip.h"
#include "testkit/controller_stub.h"
#include "testkit/sample_capture.h"

// Heap allocations made by threads that asked to be counted: malloc itself is replaced (and
// forwards to glibc's), so C libraries (libcurl, libdeflate) count as well as C++ `new`.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}
namespace {
std::atomic<uint64_t> allocations{0};
thread_local bool counting = false;
}  // namespace

extern "C" void* malloc(size_t n) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
  __libc_free(p);
}

namespace {

using bench::configure;

const std::string& captureText(size_t bytes) {
  static const std::string small = testkit::sampleCapture("8f1c2e4a-0b7d-4c7e-9a55-0c1d2e3f4a5b", 2 << 10);
  static const std::string large = testkit::sampleCapture("8f1c2e4a-0b7d-4c7e-9a55-0c1d2e3f4a5b", 60 << 10);
  return bytes <= (2 << 10) ? small : large;
}

// The stand-in controller, answering 200 and keeping nothing; one for the whole run.
testkit::ControllerStub& controller() {
  static testkit::ControllerStub* stub = [] {
    testkit::ControllerStubOptions o;
    o.keepRequests = false;
    return new testkit::ControllerStub(o);
  }();
  return *stub;
}

ControllerClient& client() {
  static ControllerClient* c = new ControllerClient(controller().baseUrl(), false, false);
  return *c;
}

// As start-up wires it; the stand-in names no mode, so the handler never runs.
ControllerSender& sender() {
  static ControllerSender* s = new ControllerSender(client(), processControllerResponse);
  return *s;
}

// The drain's path for `batch` captures per pass: each is decoded and queued as the listener
// does, then one pass maps, writes, gzips and sends them.
class Pipeline {
 public:
  explicit Pipeline(size_t batch) : batch_(batch), drain_(settings(batch, queue_)) {}

  bool pass(const std::string& text) {
    for (size_t i = 0; i < batch_; ++i) {
      // Into a record the drain handed back, as the listeners do.
      std::unique_ptr<EventLog> event = SpentEventLogs.take();
      if (!decodeEventLogInto(text, *event).ok()) return false;
      if (!queue_.put(std::move(event), text.size()).ok()) return false;
    }
    return drain_.postEventsToController() == static_cast<int64_t>(batch_) && drain_.retainedRecords() == 0;
  }

 private:
  static DrainSettings settings(size_t batch, EventQueue& queue) {
    DrainSettings s;
    s.sender = &sender();
    s.queue = &queue;
    s.maxBatchSize = batch;
    return s;
  }

  size_t batch_;
  EventQueue queue_{64, {maxQueuedEvents, maxQueuedEventBytes}};
  Drain drain_;
};

// The floor: what any forwarder must do with the same libraries, and nothing else — gzip the
// batch's record bytes (written once, in advance) at the level we ship, and POST them on one
// kept-alive libcurl easy handle (HTTP/1.1, the two content headers), reading the reply. No
// reading of captures: ours is counted against this, so the ratio shows what reading,
// mapping, queueing and our client cost beyond the unavoidable work. (It used to parse each
// capture with nlohmann and send nothing, which made it no floor: parsing cost more than our
// reader, and the request it left out is a third of a capture's cost at batch 1.)
class Floor {
 public:
  Floor(const std::string& text, size_t batch)
      : compressor_(libdeflate_alloc_compressor(kGzipLevel)), curl_(curl_easy_init()) {
    configure();
    Result<EventLog> event = decodeEventLog(text);
    ControllerEventLog record;
    if (!event.ok() || !processEvent(currentCaptureSettings(), event.value(), record).ok()) std::abort();
    records_ = "[";
    for (size_t i = 0; i < batch; ++i) {
      if (i) records_ += ',';
      if (!appendControllerEventLog(record, records_).ok()) std::abort();
    }
    records_ += ']';
    out_.resize(libdeflate_gzip_compress_bound(compressor_.get(), records_.size()));
    url_ = controller().baseUrl() + kEventsPath;
    curl_easy_setopt(curl_.get(), CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Content-Encoding: gzip");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &Floor::collect);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, &reply_);
    curl_easy_setopt(curl_.get(), CURLOPT_NOSIGNAL, 1L);
  }
  ~Floor() { curl_slist_free_all(headers_); }

  bool pass(const std::string&) {
    size_t n = libdeflate_gzip_compress(compressor_.get(), records_.data(), records_.size(), out_.data(),
                                        out_.size());
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, out_.data());
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(n));
    reply_.clear();
    return n != 0 && curl_easy_perform(curl_.get()) == CURLE_OK;
  }

  const std::string& records() const { return records_; }

 private:
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  std::unique_ptr<libdeflate_compressor, Free> compressor_;
  std::unique_ptr<CURL, Free> curl_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string records_;
  std::string out_;
  std::string reply_;
};

// Per-capture figures: time per capture and heap allocations per capture.
void perCapture(benchmark::State& state, size_t batch, uint64_t allocs) {
  state.counters["per_capture"] =
      benchmark::Counter(static_cast<double>(batch),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs/capture"] = benchmark::Counter(
      static_cast<double>(allocs) / static_cast<double>(batch), benchmark::Counter::kAvgIterations);
}

void BM_EndToEnd(benchmark::State& state) {
  configure();
  const std::string& text = captureText(static_cast<size_t>(state.range(0)));
  const size_t batch = static_cast<size_t>(state.range(1));
  Pipeline pipeline(batch);
  for (int i = 0; i < 3; ++i) pipeline.pass(text);  // connection made, buffers grown
  counting = true;
  const uint64_t before = allocations.load();
  for (auto _ : state)
    if (!pipeline.pass(text)) state.SkipWithError("a capture did not go through");
  counting = false;
  perCapture(state, batch, allocations.load() - before);
}

void BM_Floor(benchmark::State& state) {
  const std::string& text = captureText(static_cast<size_t>(state.range(0)));
  const size_t batch = static_cast<size_t>(state.range(1));
  Floor floor(text, batch);
  counting = true;
  const uint64_t before = allocations.load();
  for (auto _ : state)
    if (!floor.pass(text)) state.SkipWithError("floor failed");
  counting = false;
  perCapture(state, batch, allocations.load() - before);
}

// One 2 KiB capture per request with the caches cold, as at a few captures a second: a 32 MiB
// walk before each (not timed). Ours (range 0) against the floor (range 1), this thread's CPU.
template <class Subject>
void coldPasses(benchmark::State& state, Subject& subject, const std::string& text) {
  for (int i = 0; i < 3; ++i) subject.pass(text);  // connection made, buffers grown
  bench::CacheFlush flush;
  for (auto _ : state) {
    state.PauseTiming();
    flush();
    state.ResumeTiming();
    if (!subject.pass(text)) state.SkipWithError("a capture did not go through");
  }
  benchmark::DoNotOptimize(flush.sum());
}

void BM_Cold(benchmark::State& state) {
  configure();
  const std::string& text = captureText(2 << 10);
  if (state.range(0) == 1) {
    Floor floor(text, 1);
    coldPasses(state, floor, text);
    state.SetLabel("floor");
  } else {
    Pipeline pipeline(1);
    coldPasses(state, pipeline, text);
    state.SetLabel("ours");
  }
}

// Stages, each per capture.
void BM_StageDecode(benchmark::State& state) {
  const std::string& text = captureText(static_cast<size_t>(state.range(0)));
  // Into the same record each time, as the listeners decode into records the drain gave back.
  EventLog event;
  (void)decodeEventLogInto(text, event);
  counting = true;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    if (!decodeEventLogInto(text, event).ok()) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(event);
  }
  counting = false;
  perCapture(state, 1, allocations.load() - before);
}

void BM_StageMap(benchmark::State& state) {
  configure();
  const std::string& text = captureText(static_cast<size_t>(state.range(0)));
  const EventLog event = std::move(decodeEventLog(text).value());
  ControllerEventLog record;
  counting = true;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    if (!processEvent(currentCaptureSettings(), event, record).ok()) state.SkipWithError("mapping failed");
    benchmark::DoNotOptimize(record);
  }
  counting = false;
  perCapture(state, 1, allocations.load() - before);
}

void BM_StageWrite(benchmark::State& state) {
  configure();
  const std::string& text = captureText(static_cast<size_t>(state.range(0)));
  ControllerEventLog record;
  if (!processEvent(currentCaptureSettings(), decodeEventLog(text).value(), record).ok()) std::abort();
  RecordBatch batch;
  (void)batch.add(record);
  batch.clear();
  counting = true;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    if (!batch.add(record).ok()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(batch.arrayText().data());
    batch.clear();
  }
  counting = false;
  perCapture(state, 1, allocations.load() - before);
}

void BM_StageGzip(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(1));
  Floor floor(captureText(static_cast<size_t>(state.range(0))), batch);
  std::string out;
  (void)gzipCompress(floor.records(), out);
  counting = true;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    if (!gzipCompress(floor.records(), out).ok()) state.SkipWithError("gzip failed");
    benchmark::DoNotOptimize(out.data());
  }
  counting = false;
  perCapture(state, batch, allocations.load() - before);
}

void BM_StageSend(benchmark::State& state) {
  configure();
  const size_t batch = static_cast<size_t>(state.range(1));
  Floor floor(captureText(static_cast<size_t>(state.range(0))), batch);
  std::string body;
  (void)gzipCompress(floor.records(), body);
  const RequestHeaders headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}};
  auto send = [&] {
    return client().SendRequestWithRetry(std::chrono::steady_clock::now() + std::chrono::seconds(10), "POST",
                                         kEventsPath, body, headers);
  };
  (void)send();
  counting = true;
  const uint64_t before = allocations.load();
  for (auto _ : state)
    if (!send().ok()) state.SkipWithError("send failed");
  counting = false;
  perCapture(state, batch, allocations.load() - before);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {2 << 10, 60 << 10})
    for (int64_t batch : {1, 16}) b->Args({size, batch});
}
void SizesOnly(benchmark::internal::Benchmark* b) {
  for (int64_t size : {2 << 10, 60 << 10}) b->Args({size, 1});
}

BENCHMARK(BM_EndToEnd)->Apply(Sizes);
BENCHMARK(BM_Floor)->Apply(Sizes);
BENCHMARK(BM_Cold)->DenseRange(0, 1)->Iterations(500);
BENCHMARK(BM_StageDecode)->Apply(SizesOnly);
BENCHMARK(BM_StageMap)->Apply(SizesOnly);
BENCHMARK(BM_StageWrite)->Apply(SizesOnly);
BENCHMARK(BM_StageGzip)->Apply(Sizes);
BENCHMARK(BM_StageSend)->Apply(Sizes);

// The measured work for callgrind: `passes` passes of `batch` captures each. Kept out of line
// so callgrind can collect exactly this function (--toggle-collect='*measuredCaptures*').
__attribute__((noinline)) bool measuredCaptures(bool ours, Pipeline& pipeline, Floor& floor,
                                                const std::string& text, int passes) {
  bool ok = true;
  for (int i = 0; i < passes; ++i) ok &= ours ? pipeline.pass(text) : floor.pass(text);
  return ok;
}

int countInstructions(int argc, char** argv) {
  std::string mode = "ours";
  size_t size = 2 << 10, batch = 1;
  int captures = 64;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      size_t n = std::strlen(flag);
      return a.compare(0, n, flag) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--instructions=")) mode = v;
    if (const char* v = value("--size=")) size = std::strtoul(v, nullptr, 10);
    if (const char* v = value("--batch=")) batch = std::strtoul(v, nullptr, 10);
    if (const char* v = value("--captures=")) captures = std::atoi(v);
  }
  configure();
  const std::string& text = captureText(size);
  const int passes = std::max<int>(1, captures / static_cast<int>(batch));
  Pipeline pipeline(batch);
  Floor floor(text, batch);
  const bool ours = mode == "ours";
  // Not collected: the connection is made and the buffers grow here.
  for (int i = 0; i < 3; ++i) (void)(ours ? pipeline.pass(text) : floor.pass(text));
  counting = true;
  const uint64_t before = allocations.load();
  bool ok = measuredCaptures(ours, pipeline, floor, text, passes);
  const uint64_t allocs = allocations.load() - before;
  counting = false;
  std::printf("captures %d\nallocs_per_capture %.2f\n", passes * static_cast<int>(batch),
              static_cast<double>(allocs) / (passes * static_cast<int>(batch)));
  if (ours) {
    // Each pass sent one request: the same request alone, to tell its share from the captures'.
    counting = true;
    const uint64_t sendsBefore = allocations.load();
    for (int i = 0; i < passes; ++i)
      ok &= sendToController(client(), floor.records(), "POST", kEventsPath).ok();
    const uint64_t sends = allocations.load() - sendsBefore;
    counting = false;
    std::printf("allocs_per_request %.2f\n", static_cast<double>(sends) / passes);
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--instructions=", 15) == 0) return countInstructions(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
