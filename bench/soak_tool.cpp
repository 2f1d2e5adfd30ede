// Soak: the real extension takes a steady stream of captures over UDP on loopback while the
// controller stand-in goes down and comes back up at a fixed period. Afterwards it checks that
// every capture sent was delivered, except those the extension says it dropped (the Warn line
// of the retained-batch bound), that resident memory is back within 10 % of its level before
// (measured after a one-second warm-up), and that no descriptor or thread is left behind
// besides the HTTP client's bounded pool. Exit status 0 when all of that holds.
//
//   soak_tool [--seconds 60] [--rate 2000] [--flap 10] [--bytes 512] [--binary PATH]
//             [--log-level info] [--log FILE] [--hold SECONDS]
// --hold keeps the extension running that long after the measurements, to look at it (ss, gdb).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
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
  int hold = 0;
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
              (a == "--log" && next(o.logFile)) || (a == "--hold" && next(o.hold));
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

// TCP sockets of the process by inode: "tcp :LOCALPORT->:PEERPORT STATE" (IPv4, ports in hex
// as /proc shows them), so a listing tells a pooled controller connection from anything else.
std::map<std::string, std::string> tcpSockets(pid_t pid) {
  std::map<std::string, std::string> byInode;
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    auto port = [](const std::string& address) { return address.substr(address.find(':')); };
    byInode[inode] = "tcp " + port(local) + "->" + port(remote) + " state " + state;
  }
  return byInode;
}

std::set<std::string> unixSockets(pid_t pid) {
  std::set<std::string> inodes;
  std::ifstream unixTable("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(unixTable, line);  // the heading
  while (std::getline(unixTable, line)) {
    std::istringstream in(line);
    std::string num, refCount, protocol, flags, type, st, inode;
    if (in >> num >> refCount >> protocol >> flags >> type >> st >> inode) inodes.insert(inode);
  }
  return inodes;
}

// What each open descriptor points at ("socket:[123]" shown as "socket", TCP sockets with
// their ports, socket pairs as "unix"), sorted.
std::vector<std::string> fdKinds(pid_t pid) {
  std::vector<std::string> kinds;
  std::map<std::string, std::string> tcp = tcpSockets(pid);
  std::set<std::string> unixInodes = unixSockets(pid);
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (const std::string& fd : listDir(dir)) {
    char target[512];
    ssize_t n = ::readlink((dir + fd).c_str(), target, sizeof target - 1);
    std::string t = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    if (size_t bracket = t.find(":["); bracket != std::string::npos) {
      std::string inode = t.substr(bracket + 2, t.size() - bracket - 3);
      t.resize(bracket);
      if (auto it = tcp.find(inode); it != tcp.end()) t = it->second;
      if (unixInodes.count(inode)) t = "unix";
    }
    kinds.push_back(fd + ":" + t);
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

// The HTTP client keeps a pool of handles, each with its connection to the controller and a
// socket pair of its own; how many depends on how many requests ever overlapped (bounded by the
// client's limit), and idle ones close on their own schedule. Everything else must come back.
bool pooled(const std::string& kind, int controllerPort) {
  char peer[16];
  std::snprintf(peer, sizeof peer, "->:%04X ", controllerPort);
  return kind.find(peer) != std::string::npos || kind.ends_with(":unix");
}

std::vector<std::string> withoutPool(const std::vector<std::string>& kinds, int controllerPort) {
  std::vector<std::string> out;
  for (const auto& k : kinds)
    if (!pooled(k, controllerPort)) out.push_back(k);
  return out;
}

// A "Name:   N kB" line of /proc/<pid>/status, in KiB; -1 when missing.
long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  return -1;
}

long residentKiB(pid_t pid) {
  return statusKiB(pid, "VmRSS");
}

// What the controller stand-in received, tallied on its own threads as each request arrives,
// so nothing is stored and the sender never stops to read it.
class Tally {
 public:
  void take(const testkit::ControllerRequest& r) {
    if (r.path.rfind("/mergedlog", 0) == 0) {
      JsonValue batch = JsonValue::parse(r.body, nullptr, false);
      std::lock_guard<std::mutex> lock(mu_);
      ++batches_;
      if (!batch.is_array()) return;
      for (const JsonValue& rec : batch) {
        const JsonValue* headers = rec.contains("request") && rec["request"].contains("headers")
                                       ? &rec["request"]["headers"]
                                       : nullptr;
        if (headers && headers->contains("x-request-id") && (*headers)["x-request-id"].is_string())
          ++ids_[(*headers)["x-request-id"].get<std::string>()];
      }
    } else if (r.path.rfind("/nginxstats", 0) == 0) {
      JsonValue doc = JsonValue::parse(r.body, nullptr, false);
      std::lock_guard<std::mutex> lock(mu_);
      if (!doc.is_object()) return;
      for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.value().is_number_unsigned()) counters_[it.key()] += it.value().get<uint64_t>();
    } else if (r.path.rfind("/tarnwick/heartbeat", 0) == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      ++heartbeats_;
    }
  }
  size_t batches() const {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  size_t heartbeats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heartbeats_;
  }
  // How often each request id arrived.
  std::map<std::string, int> ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
  }
  // The counters of every statistics report, added up.
  std::map<std::string, uint64_t> counters() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
  }

 private:
  mutable std::mutex mu_;
  size_t batches_ = 0, heartbeats_ = 0;
  std::map<std::string, int> ids_;
  std::map<std::string, uint64_t> counters_;
};

// Datagrams the kernel dropped for a full receive buffer, machine-wide (Udp RcvbufErrors).
long udpReceiveBufferErrors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names)) {
    if (names.rfind("Udp: ", 0) != 0 || !std::getline(snmp, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::strtol(value.c_str(), nullptr, 10);
  }
  return -1;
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(
        stderr,
        "usage: soak_tool [--seconds N] [--rate N] [--flap N] [--bytes N] [--binary PATH] [--log-level L] "
        "[--log FILE] [--hold N]\n");
    return 2;
  }
  testkit::ExtensionsApiStub api;
  Tally tally;
  testkit::ControllerStub controller(
      {.onRequest = [&tally](const testkit::ControllerRequest& r) { tally.take(r); }, .keepRequests = false});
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
  auto heartbeatBy = Clock::now() + 10s;
  bool started = api.waitForPolls(1, 20s);
  while (started && tally.heartbeats() == 0 && Clock::now() < heartbeatBy) std::this_thread::sleep_for(10ms);
  if (!started || tally.heartbeats() == 0) {
    std::fprintf(stderr, "soak: the extension did not start\n%s", ext.output().c_str());
    return 1;
  }
  const pid_t pid = ext.pid();
  testkit::UdpSender sender;
  if (Status s = sender.connect("127.0.0.1", static_cast<uint16_t>(agentPort)); !s.ok()) {
    std::fprintf(stderr, "soak: %s\n", s.error().message.c_str());
    return 1;
  }
  // Warm-up: a second at the soak's rate with the controller up, one with it down, so what the
  // extension allocates once and keeps (the drain's compressor and buffers, a pooled connection
  // per overlapping sender) and the code pages of both paths are part of the level the soak is
  // measured against. Then quiet, long enough for the retained batch to go out and memory to
  // be handed back.
  const long rssCold = residentKiB(pid);
  for (int phase = 0; phase < 2; ++phase) {
    if (phase == 1) controller.stop();
    for (int i = 0; i < o.rate; ++i) {
      (void)sender.send(
          testkit::sampleCapture("warm-" + std::to_string(phase) + "-" + std::to_string(i), o.bytes));
      if (i % std::max(o.rate / 100, 1) == 0) std::this_thread::sleep_for(10ms);
    }
  }
  controller.start();
  std::this_thread::sleep_for(3s);
  const long rssBefore = residentKiB(pid);
  const long anonBefore = statusKiB(pid, "RssAnon");
  const size_t logMark = ext.output().size();  // what the extension says from here on counts
  const std::vector<std::string> fdsBefore = fdKinds(pid);
  const size_t threadsBefore = listDir("/proc/" + std::to_string(pid) + "/task").size();

  // Captures are built before the clock starts, so sending keeps its pace.
  const int total = o.seconds * o.rate;
  std::vector<std::string> captures;
  captures.reserve(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i)
    captures.push_back(testkit::sampleCapture("soak-" + std::to_string(i), o.bytes));

  const long udpErrorsBefore = udpReceiveBufferErrors();
  long rssPeak = rssBefore;
  int sendErrors = 0, outages = 0;
  const auto begin = Clock::now();
  std::printf("soak: %d captures/s of %zu bytes for %d s, controller down and up every %d s\n", o.rate,
              o.bytes, o.seconds, o.flap);
  // The agent's pace is its own: stopping the stand-in (which waits for its connections) must
  // not hold the sending back and then let it out as one burst.
  std::atomic<bool> sending{true};
  std::thread agent([&] {
    for (int sent = 0; sent < total;) {
      double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
      int due = std::min(total, static_cast<int>(elapsed * o.rate));
      for (; sent < due; ++sent)
        if (!sender.send(captures[static_cast<size_t>(sent)]).ok()) ++sendErrors;
      std::this_thread::sleep_for(1ms);
    }
    sending = false;
  });
  bool up = true;
  while (sending) {
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    bool shouldBeUp = (static_cast<int>(elapsed) / o.flap) % 2 == 0;
    if (shouldBeUp != up) {
      std::printf("soak: %5.1f s controller %s\n", elapsed, shouldBeUp ? "up" : "down");
      std::fflush(stdout);
      if (shouldBeUp) {
        controller.start();
      } else {
        controller.stop();
        ++outages;
      }
      up = shouldBeUp;
    }
    rssPeak = std::max(rssPeak, residentKiB(pid));
    std::this_thread::sleep_for(10ms);
  }
  agent.join();
  if (!up) controller.start();
  captures.clear();
  captures.shrink_to_fit();

  // The retained batch goes out about once a second; wait until nothing more arrives.
  auto lastProgress = Clock::now();
  size_t accounted = 0;
  while (Clock::now() - lastProgress < 3s) {
    std::this_thread::sleep_for(500ms);
    rssPeak = std::max(rssPeak, residentKiB(pid));
    size_t now = tally.batches() + droppedByLog(ext.output().substr(logMark));
    if (now != accounted) {
      accounted = now;
      lastProgress = Clock::now();
    }
  }
  const long udpErrors = udpReceiveBufferErrors() - udpErrorsBefore;
  std::this_thread::sleep_for(2s);  // let connection threads settle
  const long rssAfter = residentKiB(pid);
  const long anonAfter = statusKiB(pid, "RssAnon");
  // Connections the HTTP client keeps alive close once the controller has timed them out and
  // the next request finds them closed (a heartbeat, within its 10 s period): give them that.
  const auto settleStart = Clock::now();
  std::vector<std::string> fdsAfter = fdKinds(pid);
  size_t threadsAfter = listDir("/proc/" + std::to_string(pid) + "/task").size();
  const int controllerPort = controller.port();
  auto settledFds = [&] {
    return withoutPool(fdsAfter, controllerPort) == withoutPool(fdsBefore, controllerPort);
  };
  while ((!settledFds() || threadsAfter != threadsBefore) && Clock::now() - settleStart < 20s) {
    std::this_thread::sleep_for(500ms);
    fdsAfter = fdKinds(pid);
    threadsAfter = listDir("/proc/" + std::to_string(pid) + "/task").size();
  }
  const double settled = std::chrono::duration<double>(Clock::now() - settleStart).count();
  const std::string log = ext.output().substr(logMark);
  if (o.hold > 0) {
    std::printf("soak: extension %d held for %d s\n", static_cast<int>(pid), o.hold);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(o.hold));
  }

  const std::map<std::string, int> ids = tally.ids();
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

  api.pushShutdown();
  auto status = ext.wait(10s);
  auto counters = tally.counters();
  if (!o.logFile.empty()) std::ofstream(o.logFile) << ext.output();

  const double rssChange = rssBefore > 0 ? 100.0 * static_cast<double>(rssAfter - rssBefore) / rssBefore : 0;
  std::printf("sent            %d (%d send errors), %d outages\n", total, sendErrors, outages);
  std::printf("delivered       %zu (%zu delivered twice)\n", delivered, duplicates);
  std::printf("dropped (log)   %llu in %zu warnings\n", static_cast<unsigned long long>(dropped),
              count(log, "[Tarnwick] Controller unreachable: dropped "));
  std::printf("unaccounted     %ld\n", missing);
  std::printf("queue full      %zu\n", queueFull);
  std::printf("udp overflow    %ld (datagrams the kernel dropped, machine-wide)\n", udpErrors);
  std::printf("received        %llu (extension's TotalEventsReceived)\n",
              static_cast<unsigned long long>(counters["TotalEventsReceived"]));
  std::printf("rss KiB         before %ld (%ld before the warm-up), peak %ld, after %ld (%+.1f %%)\n",
              rssBefore, rssCold, rssPeak, rssAfter, rssChange);
  std::printf("  of it heap    before %ld, after %ld (RssAnon; the rest is mapped code and data)\n",
              anonBefore, anonAfter);
  std::printf(
      "descriptors     before %zu, after %zu (%.1f s after the memory reading); of them pooled "
      "controller connections and socket pairs: before %zu, after %zu\n",
      fdsBefore.size(), fdsAfter.size(), settled,
      fdsBefore.size() - withoutPool(fdsBefore, controllerPort).size(),
      fdsAfter.size() - withoutPool(fdsAfter, controllerPort).size());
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
  if (!settledFds()) {
    fail("descriptors differ (besides the HTTP client's pool)");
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
