// What one capture costs the function, one capture per request: the extension and the floors
// (bench/floor/floor_curl.cpp, floor_socket.cpp) each get the same UDP captures from one sender
// at a fixed rate and forward them to the stand-in controller on loopback (HTTP or HTTPS), each
// in a fresh process per phase, the subjects of a phase run back to back.
//
// Measured per phase, after 5 captures of warm-up: whole-process CPU per capture (the sum of
// every thread's run time from /proc/PID/task/*/schedstat, nanoseconds; /proc/PID/stat counts
// in 10 ms ticks, too coarse at 10 captures/s, and is printed beside it), the times its threads
// were put on a CPU per capture (the same files' third field: wake-ups, hand-offs), and
// capture-to-wire latency, p50 and p99: over plain HTTP from the datagram's transmission on
// loopback to that of its request's last byte, both as the kernel stamps them (bench/wire_tap.h,
// a packet socket, root only); over HTTPS, or without the tap, from the datagram's send() to the
// stand-in's handler getting the request, which adds the stand-in's own wake-up and reading (on
// this machine most of the tail). Optionally under a CPU limit (cgroup v1 cpu quota, see cpu_limit.h).
//
// Usage: invocation_cost_tool [--extension PATH] [--seconds N] [--report FILE] [--quick 1]
//        [--only REGEX]   (runs only the phases whose report key, e.g. extension_http_2k_100, matches)
//        [--against PATH] (another build of the extension, measured beside it as "against": a
//                          lever's effect, in the same rounds)
//        [--floors DIR]   (where floor_curl and floor_socket are: by default beside this tool; the
//                          layer build links them as the extension is linked)
//        [--rounds N]     (every phase N times, the phases of a round back to back; the report
//                          gives the median CPU of the rounds, the latencies of all of them, and
//                          the median of the rounds' own ratios of each of the extension's phases
//                          to the others of its size, rate and limit)
//        [--threads 1]    (also each thread's CPU and the process's minor page faults per
//                          capture, on standard error)
//        [--rate N]       (every phase at N captures a second instead of 10, 100 and 1,000:
//                          e.g. 1 to profile a capture at a time under a slow tracer)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_limit.h"
#include "bench/percentile.h"
#include "bench/proc_cpu.h"
#include "bench/wire_tap.h"
#include "platform/gzip.h"
#include "testkit/agent_sender.h"
#include "testkit/controller_stub.h"
#include "testkit/extensions_api_stub.h"
#include "testkit/local_daemons.h"
#include "testkit/process.h"
#include "testkit/sample_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Phase {
  std::string subject;  // extension | against | floor_curl[_l1|_handoff] | floor_socket_l1
  bool https = false;
  size_t bytes = 2048;
  int rate = 100;
  bool limited = false;
};

struct Outcome {
  int sent = 0, delivered = 0;
  double cpuUs = -1, statCpuUs = -1, switches = -1, p50Ms = -1, p99Ms = -1;
  bool fromWire = false;            // the latencies come from the packet tap, not the stand-in's handler
  std::vector<double> latenciesMs;  // capture to wire, one per capture delivered
};

std::string binDir() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/'));
}

class Runner {
 public:
  Runner(std::string extension, std::string against, std::string floors, int seconds, bool perThread)
      : extension_(std::move(extension)),
        against_(std::move(against)),
        floors_(std::move(floors)),
        seconds_(seconds),
        perThread_(perThread) {
    cert_ = testkit::makeSelfSignedCertificate(dir_);
  }

  Outcome run(const Phase& ph) {
    Outcome out;
    std::mutex mu;
    std::vector<Clock::time_point> arrivals;
    testkit::ControllerStubOptions o;
    o.keepRequests = false;
    if (ph.https) {
      if (!cert_) return out;
      o.tls = true;
      o.certFile = cert_->certFile;
      o.keyFile = cert_->keyFile;
    }
    o.onRequest = [&](const testkit::ControllerRequest& r) {
      auto now = Clock::now();
      if (r.path.rfind("/mergedlog", 0) != 0) return;
      const size_t n = bench::recordsInBody(r.body);
      std::lock_guard<std::mutex> lock(mu);
      arrivals.insert(arrivals.end(), n, now);
    };
    testkit::ControllerStub controller(o);
    testkit::ExtensionsApiStub api;
    const int udpPort = testkit::freeLoopbackPort(SOCK_DGRAM);
    std::unique_ptr<testkit::ChildProcess> child = start(ph, controller, api, udpPort);
    if (!child) return out;
    std::unique_ptr<bench::CpuLimit> limit;
    if (ph.limited) {
      limit = std::make_unique<bench::CpuLimit>("tw-invocation-cost-" + std::to_string(::getpid()), 8000);
      if (!limit->add(child->pid())) {
        std::fprintf(stderr, "cannot apply the CPU limit (cgroup v1 cpu, root needed)\n");
        return out;
      }
    }
    // Over TLS the tap cannot tell a request's end; the handler's time is the measure there.
    std::unique_ptr<bench::WireTap> tap;
    if (!ph.https) {
      tap = std::make_unique<bench::WireTap>(static_cast<uint16_t>(udpPort),
                                             static_cast<uint16_t>(controller.port()), "/mergedlog");
      if (!tap->ok()) tap.reset();
    }
    testkit::UdpSender udp;
    if (!udp.connect("127.0.0.1", static_cast<uint16_t>(udpPort)).ok()) return out;
    std::string capture = testkit::sampleCapture(std::string(12, '0'), ph.bytes);
    const auto interval = std::chrono::nanoseconds(1000000000LL / ph.rate);
    const int warm = 5, total = ph.rate * seconds_;
    auto waitFor = [&](size_t n, std::chrono::milliseconds timeout) {
      auto deadline = Clock::now() + timeout;
      while (Clock::now() < deadline) {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (arrivals.size() >= n) return true;
        }
        std::this_thread::sleep_for(2ms);
      }
      return false;
    };
    for (int i = 0; i < warm; ++i) {
      (void)udp.send(capture);
      std::this_thread::sleep_for(interval);
    }
    waitFor(warm, 10s);
    {
      std::lock_guard<std::mutex> lock(mu);
      arrivals.clear();
      if (tap) tap->clear();
    }
    std::vector<Clock::time_point> sends;
    sends.reserve(static_cast<size_t>(total));
    const auto perThread0 =
        perThread_ ? threadSchedstat(child->pid(), 0) : std::map<std::string, long long>{};
    const long long cpu0 = processCpuNanos(child->pid()), stat0 = processCpuMicros(child->pid());
    const long long slices0 = processTimeslices(child->pid());
    const long long faults0 = processMinorFaults(child->pid());
    const auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + interval * i);
      sends.push_back(Clock::now());
      if (udp.send(capture).ok()) ++out.sent;
    }
    waitFor(static_cast<size_t>(total), 10s);
    const long long cpu1 = processCpuNanos(child->pid()), stat1 = processCpuMicros(child->pid());
    const long long slices1 = processTimeslices(child->pid());
    const long long faults1 = processMinorFaults(child->pid());
    if (perThread_) {
      std::fprintf(stderr, "%s: %.2f minor faults per capture\n", ph.subject.c_str(),
                   static_cast<double>(faults1 - faults0) / total);
      // Which thread the CPU went to: the capture's own path, or the timers beside it.
      for (const auto& [tid, v] : threadSchedstat(child->pid(), 0)) {
        auto it = perThread0.find(tid);
        const long long before = it == perThread0.end() ? 0 : it->second;
        if (v > before)
          std::fprintf(stderr, "%s thread %s: %.1f us per capture\n", ph.subject.c_str(), tid.c_str(),
                       static_cast<double>(v - before) / 1000.0 / total);
      }
    }
    std::vector<double> ms;
    {
      std::lock_guard<std::mutex> lock(mu);
      out.delivered = static_cast<int>(arrivals.size());
      for (size_t i = 0; i < arrivals.size() && i < sends.size(); ++i)
        ms.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - sends[i]).count());
    }
    if (tap) {
      // The tap reads on a thread of its own: give it the packets the stand-in has already had.
      for (auto until = Clock::now() + 1s;
           tap->records().size() < static_cast<size_t>(out.delivered) && Clock::now() < until;)
        std::this_thread::sleep_for(2ms);
      const std::vector<bench::WireTap::Time> datagrams = tap->datagrams(), records = tap->records();
      if (tap->drops() == 0 && datagrams.size() == static_cast<size_t>(out.sent)) {
        ms.clear();
        for (size_t i = 0; i < records.size() && i < datagrams.size(); ++i)
          ms.push_back(std::chrono::duration<double, std::milli>(records[i] - datagrams[i]).count());
        out.fromWire = true;
      } else {
        std::fprintf(stderr, "%s: the wire tap missed packets (%u dropped, %zu of %d datagrams seen)\n",
                     ph.subject.c_str(), tap->drops(), datagrams.size(), out.sent);
      }
    }
    if (out.sent > 0) {
      out.cpuUs = static_cast<double>(cpu1 - cpu0) / 1000.0 / out.sent;
      out.statCpuUs = static_cast<double>(stat1 - stat0) / out.sent;
      out.switches = static_cast<double>(slices1 - slices0) / out.sent;
    }
    if (out.delivered < out.sent)
      std::fprintf(stderr, "%s: %d of %d captures arrived; its output:\n%s\n", ph.subject.c_str(),
                   out.delivered, out.sent, child->output().substr(0, 2000).c_str());
    out.p50Ms = nearestRankPercentile(ms, 0.5);
    out.p99Ms = nearestRankPercentile(ms, 0.99);
    out.latenciesMs = std::move(ms);
    if (ph.subject == "extension" || ph.subject == "against") {
      api.pushShutdown();
      child->wait(5s);
    }
    return out;
  }

 private:
  std::unique_ptr<testkit::ChildProcess> start(const Phase& ph, testkit::ControllerStub& controller,
                                               testkit::ExtensionsApiStub& api, int udpPort) {
    const std::string port = std::to_string(controller.port());
    const std::string url = controller.baseUrl() + "/mergedlog?sensor=lambda_wrapper";
    const std::string level = std::to_string(kGzipLevel);
    std::vector<std::string> argv;
    if (ph.subject == "extension" || ph.subject == "against") {
      std::map<std::string, std::string> env = {
          {"AWS_LAMBDA_RUNTIME_API", api.endpoint()},  {"AWS_LAMBDA_FUNCTION_NAME", "bench-fn"},
          {"TW_SERVER_PORT", std::to_string(udpPort)}, {"TW_SERVER_PROTOCOL", "udp"},
          {"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},     {"TW_CONTROLLER_PORT", port},
          {"TW_EXTENSION_LOG_LEVEL", "warn"}};
      if (ph.https) {
        env["TW_RELAY_PROTOCOL"] = "HTTPS";
        env["TW_SERVER_CERT_VERIFY"] = "false";
      }
      auto child =
          std::make_unique<testkit::ChildProcess>(ph.subject == "against" ? against_ : extension_, env);
      if (!api.waitForPolls(1, 20s)) return nullptr;
      std::this_thread::sleep_for(200ms);  // the listener binds right before the event loop
      return child;
    }
    const std::string udp = std::to_string(udpPort);
    if (ph.subject == "floor_socket_l1") {
      argv = {floors_ + "/floor_socket", udp, "127.0.0.1", port, "/mergedlog?sensor=lambda_wrapper", "1"};
    } else {
      argv = {floors_ + "/floor_curl", udp, url, ph.subject == "floor_curl_l1" ? "1" : level};
      if (ph.subject == "floor_curl_handoff") argv.push_back("handoff");
      if (ph.https) argv.push_back("insecure");
    }
    auto child = std::make_unique<testkit::ChildProcess>(argv, std::map<std::string, std::string>{});
    if (!child->waitForOutput("READY", 10s)) return nullptr;
    return child;
  }

  std::string extension_, against_, floors_;
  int seconds_;
  bool perThread_;
  testkit::TempDir dir_;
  std::optional<testkit::TestCertificate> cert_;
};

std::string key(const Phase& p) {
  return p.subject + "_" + (p.https ? "https" : "http") + "_" + std::to_string(p.bytes / 1024) + "k_" +
         std::to_string(p.rate) + (p.limited ? "_limited" : "");
}

// A phase over several rounds: CPU and wake-ups are the median of the rounds (this machine's
// speed swings from one minute to the next, and the subjects of a round run in the same
// minutes), latencies the percentiles of every round's captures together.
Outcome combined(const std::vector<Outcome>& rounds) {
  Outcome out;
  std::vector<double> cpu, stat, sw;
  bool wire = true;
  for (const Outcome& r : rounds) {
    out.sent += r.sent;
    out.delivered += r.delivered;
    if (r.cpuUs >= 0) {
      cpu.push_back(r.cpuUs);
      stat.push_back(r.statCpuUs);
      sw.push_back(r.switches);
    }
    out.latenciesMs.insert(out.latenciesMs.end(), r.latenciesMs.begin(), r.latenciesMs.end());
    wire &= r.fromWire;
  }
  out.cpuUs = nearestRankPercentile(cpu, 0.5);
  out.statCpuUs = nearestRankPercentile(stat, 0.5);
  out.switches = nearestRankPercentile(sw, 0.5);
  out.p50Ms = nearestRankPercentile(out.latenciesMs, 0.5);
  out.p99Ms = nearestRankPercentile(out.latenciesMs, 0.99);
  out.fromWire = wire && !rounds.empty();
  return out;
}

// The median of the rounds' own ratios of a's CPU to b's: the subjects of a round run in the
// same minutes, so a round's ratio is free of the machine's swings from one minute to the
// next, which a ratio of the two medians (each perhaps from another round) is not. -1 when
// no round measured both.
double pairedRatio(const std::vector<Outcome>& a, const std::vector<Outcome>& b, std::vector<double>& each) {
  each.clear();
  for (size_t r = 0; r < a.size() && r < b.size(); ++r)
    if (a[r].cpuUs > 0 && b[r].cpuUs > 0) each.push_back(a[r].cpuUs / b[r].cpuUs);
  return each.empty() ? -1 : nearestRankPercentile(each, 0.5);
}

void printRow(const Phase& ph, const Outcome& o) {
  std::printf("%-20s %5s %5zuK %6d %7s %6d %9d %12.1f %12.1f %9.2f %9.2f %9.2f%s\n", ph.subject.c_str(),
              ph.https ? "HTTPS" : "HTTP", ph.bytes / 1024, ph.rate, ph.limited ? "8 %" : "none", o.sent,
              o.delivered, o.cpuUs, o.statCpuUs, o.switches, o.p50Ms, o.p99Ms, o.fromWire ? "" : " *");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string extension = TW_EXTENSION_BINARY, against, reportFile, floors = binDir();
  int seconds = 10, rounds = 1, onlyRate = 0;
  bool quick = false, perThread = false;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--extension") extension = argv[i + 1];
    if (flag == "--against") against = argv[i + 1];
    if (flag == "--floors") floors = argv[i + 1];
    if (flag == "--report") reportFile = argv[i + 1];
    if (flag == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--quick") quick = std::atoi(argv[i + 1]) != 0;
    if (flag == "--threads") perThread = std::atoi(argv[i + 1]) != 0;
    if (flag == "--only") only = argv[i + 1];
    if (flag == "--rate") onlyRate = std::max(1, std::atoi(argv[i + 1]));
  }
  Runner runner(extension, against, floors, seconds, perThread);
  std::vector<Phase> phases;
  std::vector<std::string> subjects = {"extension", "floor_curl", "floor_curl_l1", "floor_socket_l1",
                                       "floor_curl_handoff"};
  if (!against.empty()) subjects.insert(subjects.begin() + 1, "against");
  for (bool https : {false, true})
    for (size_t bytes : {size_t{2048}, size_t{61440}})
      for (int rate : onlyRate ? std::vector<int>{onlyRate} : std::vector<int>{10, 100, 1000}) {
        if (quick && bytes != 2048) continue;  // --quick: 2 KiB only
        for (const auto& s : subjects) {
          if (s == "floor_socket_l1" && https) continue;  // no TLS of its own
          if (s == "floor_curl_handoff" && (https || bytes != 2048)) continue;
          phases.push_back({s, https, bytes, rate, false});
        }
      }
  for (int rate : {10, 100})
    for (const auto& s : subjects) phases.push_back({s, false, 2048, rate, true});
  if (!only.empty()) {
    const std::regex wanted(only);
    std::erase_if(phases, [&](const Phase& p) { return !std::regex_search(key(p), wanted); });
  }

  std::FILE* report = reportFile.empty() ? nullptr : std::fopen(reportFile.c_str(), "w");
  std::printf("%-20s %5s %6s %6s %7s %6s %9s %12s %12s %9s %9s %9s\n", "subject", "proto", "size", "rate",
              "limit", "sent", "delivered", "CPU us/capt", "(stat ticks)", "sw/capt", "p50 ms", "p99 ms");
  std::printf("(p50/p99: capture to wire; * from the stand-in's handler, not the wire)\n");
  std::vector<std::vector<Outcome>> outcomes(phases.size());
  for (int round = 1; round <= rounds; ++round) {
    if (rounds > 1) std::printf("round %d of %d\n", round, rounds);
    for (size_t i = 0; i < phases.size(); ++i) {
      outcomes[i].push_back(runner.run(phases[i]));
      printRow(phases[i], outcomes[i].back());
    }
  }
  if (rounds > 1) std::printf("median of %d rounds (latencies: every round's captures together)\n", rounds);
  for (size_t i = 0; i < phases.size(); ++i) {
    const Phase& ph = phases[i];
    const Outcome o = combined(outcomes[i]);
    if (rounds > 1) printRow(ph, o);
    if (report)
      std::fprintf(report, "cpu_us_%s %.1f\nswitches_%s %.2f\np50_ms_%s %.2f\np99_ms_%s %.2f\nlost_%s %d\n",
                   key(ph).c_str(), o.cpuUs, key(ph).c_str(), o.switches, key(ph).c_str(), o.p50Ms,
                   key(ph).c_str(), o.p99Ms, key(ph).c_str(), o.sent - o.delivered);
  }
  // Each of the extension's phases against every other phase of the same size, rate and limit,
  // round by round.
  if (rounds > 1) std::printf("ratios of CPU per capture, the median of the rounds' own (each round's)\n");
  for (size_t i = 0; i < phases.size() && rounds > 1; ++i) {
    if (phases[i].subject != "extension" && phases[i].subject != "against") continue;
    for (size_t j = 0; j < phases.size(); ++j) {
      const Phase &a = phases[i], &b = phases[j];
      if (j == i || a.bytes != b.bytes || a.rate != b.rate || a.limited != b.limited) continue;
      std::vector<double> each;
      const double r = pairedRatio(outcomes[i], outcomes[j], each);
      if (r < 0) continue;
      std::printf("%s / %s: %.2f (", key(a).c_str(), key(b).c_str(), r);
      for (size_t k = 0; k < each.size(); ++k) std::printf("%s%.2f", k ? " " : "", each[k]);
      std::printf(")\n");
      if (report) std::fprintf(report, "paired_ratio_%s_over_%s %.2f\n", key(a).c_str(), key(b).c_str(), r);
    }
  }
  if (report) std::fclose(report);
  return 0;
}
