// The gzip level, measured: for the record of one 2 KiB capture (written by the real mapping, as
// one request carries it at low rates), CPU per gzip and bytes sent at each libdeflate level.
// Two captures: the load tools' sample, whose body is padding (far more compressible than real
// traffic), and one whose body is varied order JSON (words, ids, prices from a fixed seed).
//
// `gzip_level_bench --instructions=LEVEL --variant=sample|varied --records=N` gzips N records
// once for callgrind (--collect-atstart=no --toggle-collect='*measuredGzips*') and prints the
// compressed size.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "log_server/intake/event_log.h"
#include "log_server/normalise/controller_record.h"
#include "log_server/normalise/event_processing.h"
#include "platform/json_reader.h"
#include "testkit/sample_capture.h"

namespace {

// A 2 KiB capture whose request body is order JSON with varied values.
std::string variedCapture() {
  JsonValue capture = JsonValue::parse(testkit::sampleCapture("8f1c2e4a-0b7d-4c7e-9a55-0c1d2e3f4a5b", 0));
  std::mt19937 rng(17);
  const char* words[] = {"blue",   "lamp",  "desk",  "oak",   "steel", "chair", "large",
                         "cotton", "mug",   "shelf", "green", "frame", "glass", "wool",
                         "rug",    "small", "table", "black", "sofa",  "linen"};
  auto word = [&] { return std::string(words[rng() % 20]); };
  std::string body = "{\"customer\":{\"id\":\"c-" + std::to_string(rng()) + "\",\"email\":\"" + word() +
                     std::to_string(rng() % 1000) + "@example.com\"},\"items\":[";
  for (int i = 0; body.size() < 1800; ++i) {
    if (i) body += ',';
    body += "{\"sku\":\"" + std::to_string(rng()) + "\",\"name\":\"" + word() + " " + word() + " " + word() +
            "\",\"qty\":" + std::to_string(1 + rng() % 9) +
            ",\"price\":" + std::to_string(rng() % 20000 / 100.0) + "}";
  }
  body += "]}";
  capture["request"]["body"] = body;
  capture["request"]["headers"]["content-length"] = std::to_string(body.size());
  return capture.dump();
}

// The record text one request carries for one capture: "[record]".
std::string recordOf(const std::string& capture) {
  bench::configure();
  Result<EventLog> event = decodeEventLog(capture);
  ControllerEventLog record;
  if (!event.ok() || !processEvent(currentCaptureSettings(), event.value(), record).ok()) std::abort();
  std::string out = "[";
  if (!appendControllerEventLog(record, out).ok()) std::abort();
  return out + "]";
}

const std::string& record(bool varied) {
  static const std::string sample =
      recordOf(testkit::sampleCapture("8f1c2e4a-0b7d-4c7e-9a55-0c1d2e3f4a5b", 2048));
  static const std::string other = recordOf(variedCapture());
  return varied ? other : sample;
}

struct Compressor {
  explicit Compressor(int level) : c(libdeflate_alloc_compressor(level)) {}
  ~Compressor() { libdeflate_free_compressor(c); }
  size_t gzip(const std::string& in, std::string& out) {
    out.resize(libdeflate_gzip_compress_bound(c, in.size()));
    size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
    out.resize(n);
    return n;
  }
  libdeflate_compressor* c;
};

void BM_GzipLevel(benchmark::State& state) {
  const std::string& in = record(state.range(1) != 0);
  Compressor c(static_cast<int>(state.range(0)));
  std::string out;
  size_t n = c.gzip(in, out);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.gzip(in, out));
  }
  state.counters["record_bytes"] = static_cast<double>(in.size());
  state.counters["gzip_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_GzipLevel)->ArgsProduct({{1, 2, 3, 4, 6, 9}, {0, 1}})->ArgNames({"level", "varied"});

__attribute__((noinline)) size_t measuredGzips(Compressor& c, const std::string& in, std::string& out,
                                               int n) {
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += c.gzip(in, out);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 0, records = 64;
  bool varied = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--instructions=", 15) == 0) level = std::atoi(argv[i] + 15);
    if (std::strncmp(argv[i], "--variant=", 10) == 0) varied = std::strcmp(argv[i] + 10, "varied") == 0;
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::atoi(argv[i] + 10);
  }
  if (level > 0) {
    const std::string& in = record(varied);
    Compressor c(level);
    std::string out;
    c.gzip(in, out);  // not collected: buffers grown
    size_t total = measuredGzips(c, in, out, records);
    std::printf("records %d\nrecord_bytes %zu\ngzip_bytes %zu\n", records, in.size(), total / records);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
