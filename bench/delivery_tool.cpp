// End-to-end load on the real extension: 2 KiB captures over UDP at fixed rates into the
// stand-in controller, all on loopback. Prints, per rate, what was lost, the extension's CPU
// time per capture (from /proc/<pid>/stat) and its resident memory (VmRSS); then the highest
// rate tried that lost nothing. Bounded in time (about half a minute).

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

// utime + stime of a process, in microseconds.
long long cpuMicros(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1000000 / sysconf(_SC_CLK_TCK);
}

long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Phase {
  int rate = 0;
  int sent = 0;
  int delivered = 0;
  double cpuUsPerCapture = 0;
  long rssKiB = 0;
  double seconds = 0;
};

class Bench {
 public:
  Bench(std::string extension)
      : extension_(std::move(extension)), controller_(controllerOptions()), udpPort_(freeUdpPort()) {
    capture_ = testkit::sampleCapture(std::string(kIdWidth, '0'), kCaptureBytes);
    idAt_ = capture_.find("\"request_id\":\"") + 14;
  }

  bool start() {
    std::map<std::string, std::string> env = {{"AWS_LAMBDA_RUNTIME_API", api_.endpoint()},
                                              {"AWS_LAMBDA_FUNCTION_NAME", "bench-fn"},
                                              {"TW_SERVER_PORT", std::to_string(udpPort_)},
                                              {"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},
                                              {"TW_CONTROLLER_PORT", std::to_string(controller_.port())},
                                              {"TW_EXTENSION_LOG_LEVEL", "warn"}};
    ext_ = std::make_unique<testkit::ChildProcess>(extension_, env);
    if (!api_.waitForPolls(1, 20s)) return false;
    std::fprintf(stderr, "extension pid %d\n", static_cast<int>(ext_->pid()));
    std::this_thread::sleep_for(200ms);  // the listener binds right before the event loop
    return sender_.connect("127.0.0.1", static_cast<uint16_t>(udpPort_)).ok();
  }

  Phase run(int rate, std::chrono::milliseconds length) {
    Phase p;
    p.rate = rate;
    int total = static_cast<int>(rate * length.count() / 1000);
    int before = delivered_.load();
    long long cpu0 = cpuMicros(ext_->pid());
    long peak = 0;
    auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
      // Even pacing: capture i leaves at start + i / rate.
      auto due = start + std::chrono::microseconds(static_cast<long long>(i) * 1000000 / rate);
      if (Clock::now() < due) std::this_thread::sleep_until(due);
      // The same capture with its id patched in place: the sender must not be the bottleneck.
      std::string id = std::to_string(++serial_);
      capture_.replace(idAt_ + kIdWidth - id.size(), id.size(), id);
      if (sender_.send(capture_).ok()) ++p.sent;
      if (i % 100 == 0) peak = std::max(peak, residentKiB(ext_->pid()));
    }
    // Everything sent must arrive; give the drain a moment after the last datagram.
    auto deadline = Clock::now() + 5s;
    while (delivered_.load() - before < p.sent && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      peak = std::max(peak, residentKiB(ext_->pid()));
    }
    p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    p.delivered = delivered_.load() - before;
    p.cpuUsPerCapture = p.sent ? static_cast<double>(cpuMicros(ext_->pid()) - cpu0) / p.sent : 0;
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
  std::string capture_;
  size_t idAt_ = 0;
  long long serial_ = 0;
  std::atomic<int> delivered_{0};
  std::mutex mu_;
  std::vector<std::string> reports_;
  testkit::ControllerStub controller_;
  testkit::ExtensionsApiStub api_;
  int udpPort_;
  std::unique_ptr<testkit::ChildProcess> ext_;
  testkit::UdpSender sender_;
};

void printRow(const Phase& p) {
  std::printf("%10d %8d %10d %6d %14.1f %10.1f\n", p.rate, p.sent, p.delivered, p.sent - p.delivered,
              p.cpuUsPerCapture, p.rssKiB / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  // --extension PATH (default: the build's own binary); --report FILE writes "figure|value|floor|target"
  // rows for bench/run_bench.sh.
  std::string extension = TW_EXTENSION_BINARY, reportFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--extension") extension = argv[i + 1];
    if (flag == "--report") reportFile = argv[i + 1];
  }
  Bench bench(extension);
  if (!bench.start()) {
    std::fprintf(stderr, "the extension did not start\n");
    return 1;
  }
  std::printf("2 KiB captures over UDP -> TarnwickLogServer -> stand-in controller (loopback)\n");
  std::printf("%10s %8s %10s %6s %14s %10s\n", "captures/s", "sent", "delivered", "lost", "CPU us/capture",
              "RSS MiB");
  std::vector<Phase> phases;
  for (int rate : {100, 1000, 10000}) {
    phases.push_back(bench.run(rate, rate == 100 ? 5000ms : 3000ms));
    printRow(phases.back());
  }
  // The highest rate that loses nothing: doubling from 10,000/s while nothing is lost, else
  // halving down from it (2 s each).
  auto lossless = [](const Phase& p) { return p.sent > 0 && p.sent == p.delivered && p.seconds < 4.5; };
  int sustained = 0;
  if (lossless(phases[2])) {
    sustained = 10000;
    for (int rate = 20000; rate <= 160000; rate *= 2) {
      Phase p = bench.run(rate, 2000ms);
      printRow(p);
      if (!lossless(p)) break;
      sustained = rate;
    }
  } else {
    for (int rate = 5000; rate >= 1000; rate /= 2) {
      Phase p = bench.run(rate, 2000ms);
      printRow(p);
      if (lossless(p)) {
        sustained = rate;
        break;
      }
    }
  }
  int status = bench.stop();
  std::printf("\nsustained with nothing lost: %d captures/s%s\n", sustained,
              sustained == 160000 ? " (or more)" : "");
  std::printf(
      "CPU per capture at 1,000/s: %.1f us (target <= 40)   RSS at 1,000/s: %.1f MiB (target <= 16)\n",
      phases[1].cpuUsPerCapture, phases[1].rssKiB / 1024.0);
  std::printf("extension exit status after SHUTDOWN: %d\n", status);
  std::printf("extension counters: %s\n", bench.counters().c_str());
  if (!reportFile.empty()) {
    FILE* f = std::fopen(reportFile.c_str(), "w");
    if (f) {
      std::fprintf(f, "delivery: captures/s sustained, nothing lost|%d||\n", sustained);
      for (const Phase& p : phases) {
        std::fprintf(f, "delivery: CPU us per capture at %d/s|%.1f||%s\n", p.rate, p.cpuUsPerCapture,
                     p.rate == 1000 ? "<= 40 us" : "");
        std::fprintf(f, "delivery: resident memory MiB at %d/s|%.1f||%s\n", p.rate, p.rssKiB / 1024.0,
                     p.rate == 1000 ? "<= 16 MiB" : "");
        std::fprintf(f, "delivery: captures lost at %d/s|%d||0\n", p.rate, p.sent - p.delivered);
      }
      std::fclose(f);
    }
  }
  return 0;
}
