// Soak: the real extension takes a steady stream of captures over UDP on loopback while the
// controller stand-in goes down and comes back up at a fixed period. Afterwards it checks that
// every capture sent was delivered, except those the extension says it dropped (the Warn line
// of the retained-batch bound), that resident memory is back within 10 % of its level before,
// and that no descriptor or thread is left behind. Exit status 0 when all of that holds.
//
//   soak_tool [--seconds 60] [--rate 2000] [--flap 10] [--bytes 512] [--binary PATH]
//             [--log-level info] [--log FILE]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int seconds = 60;
  int rate = 2000;  // captures per second
  int flap = 10;    // the controller changes state this often, in seconds
  size_t bytes = 512;
  std::string binary = TW_EXTENSION_BINARY;
  std::string logLevel;  // the extension's TW_EXTENSION_LOG_LEVEL; empty: its default
  std::string logFile;   // where the extension's output goes at the end; empty: nowhere
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](auto& field) {
      if (i + 1 >= argc) return false;
      std::string v = argv[++i];
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
        field = v;
      } else {
        field = static_cast<std::decay_t<decltype(field)>>(std::strtoll(v.c_str(), nullptr, 10));
      }
      return true;
    };
    bool ok = (a == "--seconds" && next(o.seconds)) || (a == "--rate" && next(o.rate)) ||
              (a == "--flap" && next(o.flap)) || (a == "--bytes" && next(o.bytes)) ||
              (a == "--binary" && next(o.binary)) || (a == "--log-level" && next(o.logLevel)) ||
              (a == "--log" && next(o.logFile));
    if (!ok) return false;
  }
  return o.seconds > 0 && o.rate > 0 && o.flap > 0;
}

int freeUdpPort() {
  // A UDP port that a TCP probe found free is free enough for loopback use here.
  return testkit::freeTcpPort();
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// What each open descriptor points at ("socket:[123]" shown as "socket"), sorted.
std::vector<std::string> fdKinds(pid_t pid) {
  std::vector<std::string> kinds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (const std::string& fd : listDir(dir)) {
    char target[512];
    ssize_t n = ::readlink((dir + fd).c_str(), target, sizeof target - 1);
    std::string t = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    if (size_t bracket = t.find(":["); bracket != std::string::npos) t.resize(bracket);
    kinds.push_back(fd + ":" + t);
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The agent's request ids (the records' "x-request-id" request header) of the event batches
// received, added to `ids`; the stand-in's record of them is then dropped.
void harvest(testkit::ControllerStub& controller, std::map<std::string, int>& ids) {
  for (const auto& r : controller.requests("/mergedlog")) {
    JsonValue batch = JsonValue::parse(r.body, nullptr, false);
    if (!batch.is_array()) continue;
    for (const JsonValue& rec : batch) {
      const JsonValue* id = rec.contains("request") && rec["request"].contains("headers")
                                ? &rec["request"]["headers"]
                                : nullptr;
      if (id && id->contains("x-request-id") && (*id)["x-request-id"].is_string())
        ++ids[(*id)["x-request-id"].get<std::string>()];
    }
  }
  controller.clear();
}

// The sum of N over the log's "dropped N oldest undelivered events" warnings.
uint64_t droppedByLog(const std::string& log) {
  static const std::string kText = "[Tarnwick] Controller unreachable: dropped ";
  uint64_t sum = 0;
  for (size_t p = log.find(kText); p != std::string::npos; p = log.find(kText, p + 1))
    sum += std::strtoull(log.c_str() + p + kText.size(), nullptr, 10);
  return sum;
}

size_t count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
  return n;
}

std::map<std::string, uint64_t> reportedCounters(const testkit::ControllerStub& controller) {
  std::map<std::string, uint64_t> sum;
  for (const auto& r : controller.requests("/nginxstats")) {
    JsonValue doc = JsonValue::parse(r.body, nullptr, false);
    if (!doc.is_object()) continue;
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.value().is_number_unsigned()) sum[it.key()] += it.value().get<uint64_t>();
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: soak_tool [--seconds N] [--rate N] [--flap N] [--bytes N] [--binary PATH]\n");
    return 2;
  }
  testkit::ExtensionsApiStub api;
  testkit::ControllerStub controller;
  int agentPort = freeUdpPort();
  std::map<std::string, std::string> env = {{"AWS_LAMBDA_RUNTIME_API", api.endpoint()},
                                            {"AWS_LAMBDA_FUNCTION_NAME", "soak-fn"},
                                            {"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},
                                            {"TW_CONTROLLER_PORT", std::to_string(controller.port())},
                                            {"TW_SERVER_PORT", std::to_string(agentPort)},
                                            {"PATH", "/usr/bin:/bin"}};
  if (!o.logLevel.empty()) env["TW_EXTENSION_LOG_LEVEL"] = o.logLevel;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  testkit::ChildProcess ext(o.binary, env);
  if (!api.waitForPolls(1, 20s) || !controller.waitForRequests("/tarnwick/heartbeat", 1, 10s)) {
    std::fprintf(stderr, "soak: the extension did not start\n%s", ext.output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const pid_t pid = ext.pid();
  const long rssBefore = residentKiB(pid);
  const std::vector<std::string> fdsBefore = fdKinds(pid);
  const size_t threadsBefore = listDir("/proc/" + std::to_string(pid) + "/task").size();

  // Captures are built before the clock starts, so sending keeps its pace.
  const int total = o.seconds * o.rate;
  std::vector<std::string> captures;
  captures.reserve(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i)
    captures.push_back(testkit::sampleCapture("soak-" + std::to_string(i), o.bytes));

  testkit::UdpSender sender;
  if (Status s = sender.connect("127.0.0.1", static_cast<uint16_t>(agentPort)); !s.ok()) {
    std::fprintf(stderr, "soak: %s\n", s.error().message.c_str());
    return 1;
  }
  std::map<std::string, int> ids;
  long rssPeak = rssBefore;
  int sent = 0, sendErrors = 0, outages = 0;
  const auto begin = Clock::now();
  bool up = true;
  std::printf("soak: %d captures/s of %zu bytes for %d s, controller down and up every %d s\n", o.rate,
              o.bytes, o.seconds, o.flap);
  while (sent < total) {
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - begin).count();
    bool shouldBeUp = (static_cast<int>(elapsed) / o.flap) % 2 == 0;
    if (shouldBeUp != up) {
      std::printf("soak: %5.1f s controller %s\n", elapsed, shouldBeUp ? "up" : "down");
      std::fflush(stdout);
      if (shouldBeUp) {
        controller.start();
      } else {
        controller.stop();
        harvest(controller, ids);  // nothing arrives while it is down
        ++outages;
      }
      up = shouldBeUp;
      rssPeak = std::max(rssPeak, residentKiB(pid));
    }
    int due = std::min(total, static_cast<int>(elapsed * o.rate));
    for (; sent < due; ++sent)
      if (!sender.send(captures[static_cast<size_t>(sent)]).ok()) ++sendErrors;
    std::this_thread::sleep_for(1ms);
  }
  if (!up) controller.start();
  captures.clear();
  captures.shrink_to_fit();

  // The retained batch goes out about once a second; wait until nothing more arrives.
  auto lastProgress = Clock::now();
  size_t accounted = 0;
  while (Clock::now() - lastProgress < 5s) {
    std::this_thread::sleep_for(500ms);
    rssPeak = std::max(rssPeak, residentKiB(pid));
    std::string log = ext.output();
    size_t now = 0;
    for (const auto& r : controller.requests("/mergedlog")) now += r.body.size();
    now += droppedByLog(log);
    if (now != accounted) {
      accounted = now;
      lastProgress = Clock::now();
    }
  }
  harvest(controller, ids);
  std::this_thread::sleep_for(2s);  // let connection threads and pooled connections settle
  const long rssAfter = residentKiB(pid);
  const std::vector<std::string> fdsAfter = fdKinds(pid);
  const size_t threadsAfter = listDir("/proc/" + std::to_string(pid) + "/task").size();
  const std::string log = ext.output();

  size_t delivered = 0, duplicates = 0;
  for (int i = 0; i < total; ++i) {
    auto it = ids.find("soak-" + std::to_string(i));
    if (it == ids.end()) continue;
    ++delivered;
    duplicates += static_cast<size_t>(it->second - 1);
  }
  const uint64_t dropped = droppedByLog(log);
  const long missing = static_cast<long>(total) - static_cast<long>(delivered) - static_cast<long>(dropped);
  const size_t queueFull = count(log, "[Tarnwick] Failed to queue event");

  if (const char* pause = std::getenv("TW_SOAK_PAUSE")) {  // TEMP
    std::printf("pid %d pausing\n", pid);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  }
  api.pushShutdown();
  auto status = ext.wait(10s);
  auto counters = reportedCounters(controller);
  if (!o.logFile.empty()) std::ofstream(o.logFile) << ext.output();

  const double rssChange = rssBefore > 0 ? 100.0 * static_cast<double>(rssAfter - rssBefore) / rssBefore : 0;
  std::printf("sent            %d (%d send errors), %d outages\n", total, sendErrors, outages);
  std::printf("delivered       %zu (%zu delivered twice)\n", delivered, duplicates);
  std::printf("dropped (log)   %llu in %zu warnings\n", static_cast<unsigned long long>(dropped),
              count(log, "[Tarnwick] Controller unreachable: dropped "));
  std::printf("unaccounted     %ld\n", missing);
  std::printf("queue full      %zu\n", queueFull);
  std::printf("received        %llu (extension's TotalEventsReceived)\n",
              static_cast<unsigned long long>(counters["TotalEventsReceived"]));
  std::printf("rss KiB         before %ld, peak %ld, after %ld (%+.1f %%)\n", rssBefore, rssPeak, rssAfter,
              rssChange);
  std::printf("descriptors     before %zu, after %zu\n", fdsBefore.size(), fdsAfter.size());
  std::printf("threads         before %zu, after %zu\n", threadsBefore, threadsAfter);
  std::printf("exit status     %d\n", status.value_or(-1000));

  bool ok = true;
  auto fail = [&ok](const char* what) {
    std::printf("FAIL: %s\n", what);
    ok = false;
  };
  if (missing != 0) fail("captures neither delivered nor reported dropped");
  if (queueFull != 0) fail("captures refused by a full queue");
  if (rssAfter > rssBefore + rssBefore / 10) fail("resident memory did not return within 10 %");
  if (fdsAfter != fdsBefore) {
    fail("descriptors differ");
    for (const auto& f : fdsBefore) std::printf("  before %s\n", f.c_str());
    for (const auto& f : fdsAfter) std::printf("  after  %s\n", f.c_str());
  }
  if (threadsAfter != threadsBefore) fail("threads left behind");
  if (status != 0) fail("no clean exit after SHUTDOWN");
  if (log.find("ERROR: AddressSanitizer") != std::string::npos ||
      log.find("WARNING: ThreadSanitizer") != std::string::npos ||
      log.find("runtime error:") != std::string::npos)
    fail("sanitizer report");
  std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
