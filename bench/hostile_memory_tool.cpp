// Resident memory of the real extension under the capture shapes that cost the most memory
// once decoded, while the controller answers slowly (every batch takes 3 s):
//   udp:   480 datagrams of 65,000 bytes, each a request of ~32,000 tiny array elements;
//   line:  one 8 MiB TCP line of that shape;
//   lines: 24 TCP connections each holding an unfinished line just under 8 MiB.
// Prints "hostile_peak_rss_kib_<phase> N" per phase and "hostile_peak_rss_kib N" overall.
//   hostile_memory_tool [--binary PATH]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/agent_sender.h"
#include "testkit/controller_stub.h"
#include "testkit/extensions_api_stub.h"
#include "testkit/local_daemons.h"
#include "testkit/process.h"

namespace {

using namespace std::chrono_literals;

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A capture whose request holds an array of tiny elements, `bytes` long on the wire.
std::string tinyValues(size_t bytes) {
  std::string s = R"({"request_id":"hostile","request":{"version":"2.0","rawPath":"/x","body":"","items":[0)";
  while (s.size() + 4 < bytes) s += ",0";
  s += "]}}";
  return s;
}

// Samples the process's resident memory until `done`, keeping the peak.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : pid_(pid), thread_([this] {
          while (!done_) {
            peak_ = std::max(peak_.load(), residentKiB(pid_));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  long stop() {
    done_ = true;
    thread_.join();
    return std::max(peak_.load(), residentKiB(pid_));
  }

 private:
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

long runPhase(const std::string& binary, const std::string& phase) {
  testkit::ExtensionsApiStub api;
  testkit::ControllerStubOptions options;
  options.keepRequests = false;
  testkit::ControllerStub controller(options);
  testkit::ControllerReply slow;
  slow.delay = 3s;
  controller.setReply("/mergedlog", slow);
  int port = testkit::freeTcpPort();
  std::map<std::string, std::string> env = {
      {"AWS_LAMBDA_RUNTIME_API", api.endpoint()}, {"AWS_LAMBDA_FUNCTION_NAME", "bench-fn"},
      {"TW_SERVER_PORT", std::to_string(port)},   {"TW_SERVER_PROTOCOL", phase == "udp" ? "udp" : "tcp"},
      {"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},    {"TW_CONTROLLER_PORT", std::to_string(controller.port())},
      {"TW_EXTENSION_LOG_LEVEL", "error"}};
  testkit::ChildProcess ext(binary, env);
  if (!api.waitForPolls(1, 20s)) return -1;
  std::this_thread::sleep_for(300ms);
  PeakSampler sampler(ext.pid());
  if (phase == "udp") {
    testkit::UdpSender sender;
    if (!sender.connect("127.0.0.1", static_cast<uint16_t>(port)).ok()) return -1;
    const std::string datagram = tinyValues(65000);
    for (int i = 0; i < 480; ++i) {
      (void)sender.send(datagram);
      if (i % 16 == 15) std::this_thread::sleep_for(20ms);  // what a loopback buffer takes
    }
  } else if (phase == "line") {
    testkit::TcpSender sender;
    if (!sender.connect("127.0.0.1", static_cast<uint16_t>(port)).ok()) return -1;
    (void)sender.sendLine(tinyValues((size_t{8} << 20) - 64));
    std::this_thread::sleep_for(2s);
  } else {
    std::vector<testkit::TcpSender> senders(24);
    const std::string unfinished((size_t{8} << 20) - 64, 'x');
    for (auto& s : senders) {
      if (!s.connect("127.0.0.1", static_cast<uint16_t>(port)).ok()) return -1;
      (void)s.sendRaw(unfinished);
    }
    std::this_thread::sleep_for(2s);
  }
  std::this_thread::sleep_for(3s);
  long peak = sampler.stop();
  api.pushShutdown();
  (void)ext.wait(10s);
  controller.releaseHangs();
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = TW_EXTENSION_BINARY;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--binary") binary = argv[i + 1];
  long overall = 0;
  for (const char* phase : {"udp", "line", "lines"}) {
    long peak = runPhase(binary, phase);
    std::printf("hostile_peak_rss_kib_%s %ld\n", phase, peak);
    std::fflush(stdout);
    overall = peak < 0 ? overall : std::max(overall, peak);
  }
  std::printf("hostile_peak_rss_kib %ld\n", overall);
  return 0;
}
