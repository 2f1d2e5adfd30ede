// End-to-end load on the real extension: 2 KiB captures over UDP or TCP at fixed rates into
// the stand-in controller, all on loopback. Measures resident memory idle (controller
// configured) and at 1,000 captures/s, and searches for the highest UDP and TCP rates that
// lose nothing over a whole phase (10 s by default), each phase on a fresh extension. Prints,
// per phase, what was lost, the extension's CPU time per capture (/proc/<pid>/stat) and its
// peak resident memory (VmRSS).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_cpu.h"
#include "platform/json_reader.h"
#include "testkit/agent_sender.h"
#include "testkit/controller_stub.h"
#include "testkit/extensions_api_stub.h"
#include "testkit/local_daemons.h"
#include "testkit/process.h"
#include "testkit/sample_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kCaptureBytes = 2048;

long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A port free for this socket type right now.
int freePort(int type) {
  return testkit::freeLoopbackPort(type);
}

// Resident memory by mapping (the binary, libraries, heap, anonymous, stacks), largest first.
std::string residentByMapping(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> kib;
  std::string line, name = "[anon]";
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first == "Rss:") {
      long n = 0;
      in >> n;
      kib[name] += n;
    } else if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, dev, inode;
      name.clear();
      in >> perms >> offset >> dev >> inode >> name;
      if (name.empty()) name = "[anon]";
      if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (auto& [n, k] : kib)
    if (k > 0) sorted.emplace_back(k, n);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (auto& [k, n] : sorted) out += n + " " + std::to_string(k) + " KiB, ";
  return out;
}

struct Phase {
  int rate = 0;
  int sent = 0;
  int delivered = 0;
  double cpuUsPerCapture = 0;
  long rssKiB = 0;
  double sendSeconds = 0;  // how long sending took: more than the phase's length means the sender fell behind
  double seconds = 0;
};

enum class Transport { kUdp, kTcp };

// One extension process with its stand-in controller and Extensions API, fed 2 KiB captures
// over UDP or TCP at a fixed rate.
class Bench {
 public:
  Bench(std::string extension, Transport transport)
      : extension_(std::move(extension)),
        transport_(transport),
        controller_(controllerOptions()),
        port_(freePort(transport == Transport::kUdp ? SOCK_DGRAM : SOCK_STREAM)) {
    capture_ = testkit::sampleCapture(std::string(kIdWidth, '0'), kCaptureBytes);
    idAt_ = capture_.find("\"request_id\":\"") + 14;
  }

  bool start() {
    std::map<std::string, std::string> env = {
        {"AWS_LAMBDA_RUNTIME_API", api_.endpoint()},
        {"AWS_LAMBDA_FUNCTION_NAME", "bench-fn"},
        {"TW_SERVER_PORT", std::to_string(port_)},
        {"TW_SERVER_PROTOCOL", transport_ == Transport::kUdp ? "udp" : "tcp"},
        {"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},
        {"TW_CONTROLLER_PORT", std::to_string(controller_.port())},
        {"TW_EXTENSION_LOG_LEVEL", "warn"}};
    ext_ = std::make_unique<testkit::ChildProcess>(extension_, env);
    if (!api_.waitForPolls(1, 20s)) return false;
    std::this_thread::sleep_for(200ms);  // the listener binds right before the event loop
    if (transport_ == Transport::kUdp) return udp_.connect("127.0.0.1", static_cast<uint16_t>(port_)).ok();
    return tcp_.connect("127.0.0.1", static_cast<uint16_t>(port_)).ok();
  }

  long rssKiB() const { return residentKiB(ext_->pid()); }
  std::string rssByMapping() const { return residentByMapping(ext_->pid()); }

  Phase run(int rate, std::chrono::milliseconds length) {
    Phase p;
    p.rate = rate;
    int total = static_cast<int>(rate * length.count() / 1000);
    int before = delivered_.load();
    long long cpu0 = processCpuMicros(ext_->pid());
    long peak = 0;
    auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
      // Even pacing: capture i leaves at start + i / rate.
      auto due = start + std::chrono::microseconds(static_cast<long long>(i) * 1000000 / rate);
      if (Clock::now() < due) std::this_thread::sleep_until(due);
      // The same capture with its id patched in place: the sender must not be the bottleneck.
      std::string id = std::to_string(++serial_);
      capture_.replace(idAt_ + kIdWidth - id.size(), id.size(), id);
      bool ok = transport_ == Transport::kUdp ? udp_.send(capture_).ok() : tcp_.sendLine(capture_).ok();
      if (ok) ++p.sent;
      if (i % 500 == 0) peak = std::max(peak, rssKiB());
    }
    p.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Everything sent must arrive: wait until deliveries stop coming (at most 10 s).
    auto deadline = Clock::now() + 10s;
    int last = -1;
    auto lastChange = Clock::now();
    while (delivered_.load() - before < p.sent && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      peak = std::max(peak, rssKiB());
      if (int now = delivered_.load(); now != last) {
        last = now;
        lastChange = Clock::now();
      } else if (Clock::now() - lastChange > 2s) {
        break;
      }
    }
    p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    p.delivered = delivered_.load() - before;
    p.cpuUsPerCapture = p.sent ? static_cast<double>(processCpuMicros(ext_->pid()) - cpu0) / p.sent : 0;
    p.rssKiB = peak;
    return p;
  }

  int stop() {
    api_.pushShutdown();
    auto status = ext_->wait(10s);
    return status ? *status : -1;
  }

  // The extension's own counters of where captures went, summed over its reports.
  std::string counters() {
    std::map<std::string, uint64_t> sum;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& body : reports_) {
      JsonValue v = JsonValue::parse(body, nullptr, false);
      if (!v.is_object()) continue;
      for (auto& [k, n] : v.items())
        if (n.is_number_unsigned()) sum[k] += n.get<uint64_t>();
    }
    std::string out;
    for (const char* k :
         {"TotalEventsReceived", "QueuedEvents", "EventEnqueueFailure", "UdpServerReadErrors",
          "DequeuedEvents", "EventProcessingErrors", "ControllerTransmitFailures", "HttpRequestSendFailures"})
      out += std::string(k) + "=" + std::to_string(sum[k]) + " ";
    return out;
  }

 private:
  testkit::ControllerStubOptions controllerOptions() {
    testkit::ControllerStubOptions o;
    o.keepRequests = false;
    o.onRequest = [this](const testkit::ControllerRequest& r) {
      if (r.path.rfind("/nginxstats", 0) == 0) {
        std::lock_guard<std::mutex> lock(mu_);
        reports_.push_back(r.body);
      }
      if (r.path.rfind("/mergedlog", 0) != 0) return;
      size_t n = 0;  // one "tries" member per record
      for (size_t at = r.body.find("\"tries\":["); at != std::string::npos;
           at = r.body.find("\"tries\":[", at + 1))
        ++n;
      delivered_ += static_cast<int>(n);
    };
    return o;
  }

  static constexpr size_t kIdWidth = 12;
  std::string extension_;
  Transport transport_;
  std::string capture_;
  size_t idAt_ = 0;
  long long serial_ = 0;
  std::atomic<int> delivered_{0};
  std::mutex mu_;
  std::vector<std::string> reports_;
  testkit::ControllerStub controller_;
  testkit::ExtensionsApiStub api_;
  int port_;
  std::unique_ptr<testkit::ChildProcess> ext_;
  testkit::UdpSender udp_;
  testkit::TcpSender tcp_;
};

const char* name(Transport t) {
  return t == Transport::kUdp ? "UDP" : "TCP";
}

void printHeader() {
  std::printf("%5s %10s %8s %10s %6s %8s %14s %10s\n", "", "captures/s", "sent", "delivered", "lost",
              "send s", "CPU us/capture", "RSS MiB");
}

void printRow(Transport t, const Phase& p) {
  std::printf("%5s %10d %8d %10d %6d %8.2f %14.1f %10.1f\n", name(t), p.rate, p.sent, p.delivered,
              p.sent - p.delivered, p.sendSeconds, p.cpuUsPerCapture, p.rssKiB / 1024.0);
  std::fflush(stdout);
}

// Every capture sent arrived, and the sender kept to the rate.
bool lossless(const Phase& p, std::chrono::milliseconds length) {
  const double planned = static_cast<double>(length.count()) / 1000.0;
  return p.sent > 0 && p.sent == static_cast<int>(p.rate * length.count() / 1000) && p.sent == p.delivered &&
         p.sendSeconds < planned * 1.05;
}

// A fresh extension for one phase, so a failed phase leaves nothing behind for the next.
Phase runFresh(const std::string& extension, Transport t, int rate, std::chrono::milliseconds length) {
  Bench bench(extension, t);
  if (!bench.start()) {
    std::fprintf(stderr, "the extension did not start\n");
    return Phase{};
  }
  Phase p = bench.run(rate, length);
  bench.stop();
  return p;
}

// The highest rate (captures/s, to about 10 %) that `length` at that rate loses nothing: up in
// steps of 1.5x from `from` while phases pass, then halving the gap to the first failure.
int searchRate(const std::string& extension, Transport t, int from, std::chrono::milliseconds length) {
  int good = 0, bad = 0;
  for (int rate = from; rate <= 200000; rate = rate * 3 / 2) {
    Phase p = runFresh(extension, t, rate, length);
    printRow(t, p);
    if (!lossless(p, length)) {
      bad = rate;
      break;
    }
    good = rate;
  }
  if (bad == 0) return good;
  if (good == 0) {  // below the first step: down in halves until a phase passes
    for (int rate = from / 2; rate >= 250; rate /= 2) {
      Phase p = runFresh(extension, t, rate, length);
      printRow(t, p);
      if (lossless(p, length)) {
        good = rate;
        break;
      }
      bad = rate;
    }
    if (good == 0) return 0;
  }
  while (bad - good > good / 10) {
    int rate = (good + bad) / 2 / 100 * 100;
    if (rate <= good) break;
    Phase p = runFresh(extension, t, rate, length);
    printRow(t, p);
    (lossless(p, length) ? good : bad) = rate;
  }
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  // --extension PATH (default: the build's own binary); --report FILE writes "figure|value|floor|target"
  // rows for bench/run_bench.sh; --seconds N: the length of each search phase (10).
  std::string extension = TW_EXTENSION_BINARY, reportFile;
  int seconds = 10;
  bool idleOnly = false;  // --idle 1: the idle figure only
  int onlyRate = 0;       // --rate N: one phase at N captures/s (for profiling the process), nothing else
  Transport onlyTransport = Transport::kUdp;  // --transport udp|tcp, with --rate
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--extension") extension = argv[i + 1];
    if (flag == "--report") reportFile = argv[i + 1];
    if (flag == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--idle") idleOnly = std::atoi(argv[i + 1]) != 0;
    if (flag == "--rate") onlyRate = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--transport")
      onlyTransport = std::string(argv[i + 1]) == "tcp" ? Transport::kTcp : Transport::kUdp;
  }
  const std::chrono::milliseconds length(seconds * 1000);
  std::printf("2 KiB captures -> %s -> stand-in controller (loopback), %d s per phase\n", extension.c_str(),
              seconds);

  if (onlyRate > 0) {
    printHeader();
    Phase p = runFresh(extension, onlyTransport, onlyRate, length);
    printRow(onlyTransport, p);
    return lossless(p, length) ? 0 : 1;
  }

  // Idle with a controller configured (heartbeats going), then 1,000 captures/s.
  Bench bench(extension, Transport::kUdp);
  if (!bench.start()) {
    std::fprintf(stderr, "the extension did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const long idleKiB = bench.rssKiB();
  std::printf("idle, controller configured: RSS %.1f MiB (%s)\n", idleKiB / 1024.0,
              bench.rssByMapping().c_str());
  if (idleOnly) return bench.stop() == 0 ? 0 : 1;
  printHeader();
  Phase steady = bench.run(1000, length);
  printRow(Transport::kUdp, steady);
  int status = bench.stop();
  std::printf("extension exit status after SHUTDOWN: %d\ncounters: %s\n", status, bench.counters().c_str());
  // The other fixed rates of the delivery figures, each on a fresh extension.
  printHeader();
  for (int rate : {100, 10000}) printRow(Transport::kUdp, runFresh(extension, Transport::kUdp, rate, length));

  // The highest rates with nothing lost, each phase on a fresh extension.
  printHeader();
  const int udp = searchRate(extension, Transport::kUdp, 20000, length);
  const int tcp = searchRate(extension, Transport::kTcp, 20000, length);
  std::printf("\nsustained %d s with nothing lost: UDP %d captures/s, TCP %d captures/s\n", seconds, udp,
              tcp);
  std::printf("at 1,000/s: CPU %.1f us per capture, RSS %.1f MiB (target <= 16), lost %d\n",
              steady.cpuUsPerCapture, steady.rssKiB / 1024.0, steady.sent - steady.delivered);
  if (!reportFile.empty()) {
    FILE* f = std::fopen(reportFile.c_str(), "w");
    if (f) {
      std::fprintf(f, "idle_controller_rss_kib %ld\n", idleKiB);
      std::fprintf(f, "rss_1000_kib %ld\n", steady.rssKiB);
      std::fprintf(f, "cpu_us_1000 %.1f\n", steady.cpuUsPerCapture);
      std::fprintf(f, "lost_1000 %d\n", steady.sent - steady.delivered);
      std::fprintf(f, "udp_lossless %d\n", udp);
      std::fprintf(f, "tcp_lossless %d\n", tcp);
      std::fprintf(f, "phase_seconds %d\n", seconds);
      std::fclose(f);
    }
  }
  return 0;
}
