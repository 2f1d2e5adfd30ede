#include "tests/e2e/fault_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/json_reader.h"
#include "testkit/agent_sender.h"
#include "testkit/sample_capture.h"

namespace faulttest {

namespace {

int countDirEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

int listenLoopback(int type, int* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the end of an HTTP request head (or anything at all, for TLS), 2 s at most.
std::string readSome(int fd, bool untilHeadEnd) {
  std::string got;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (!untilHeadEnd || got.find("\r\n\r\n") != std::string::npos) break;
  }
  return got;
}

}  // namespace

int freeUdpPort() {
  int port = 0;
  int fd = listenLoopback(SOCK_DGRAM, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

Env baseEnv(const testkit::ExtensionsApiStub& api, int controllerPort, int agentPort) {
  Env env{{"AWS_LAMBDA_RUNTIME_API", api.endpoint()},
          {"AWS_LAMBDA_FUNCTION_NAME", "test-function"},
          {"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},
          {"TW_CONTROLLER_PORT", std::to_string(controllerPort)},
          {"TW_SERVER_PORT", std::to_string(agentPort)},
          {"TW_EXTENSION_LOG_LEVEL", "info"},
          {"PATH", "/usr/bin:/bin"}};
  // TW_FAULT_LOG_LEVEL=debug shows the extension's every step when a row needs looking into.
  if (const char* level = std::getenv("TW_FAULT_LOG_LEVEL")) env["TW_EXTENSION_LOG_LEVEL"] = level;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

Extension::Extension(const Env& env) : child_(testkit::extensionCommand(TW_EXTENSION_BINARY), env) {}

size_t Extension::occurrences(const std::string& text) const {
  std::string out = output();
  size_t n = 0;
  for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size())) ++n;
  return n;
}

int Extension::openFds() const {
  return countDirEntries("/proc/" + std::to_string(child_.pid()) + "/fd");
}

int Extension::threads() const {
  return countDirEntries("/proc/" + std::to_string(child_.pid()) + "/task");
}

std::string Extension::fdTargets() const {
  std::string dir = "/proc/" + std::to_string(child_.pid()) + "/fd/";
  std::string out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      ssize_t n = ::readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") +
             "\n";
    }
    ::closedir(d);
  }
  return out;
}

namespace {
struct TcpSocket {
  int localPort = 0;
  int remotePort = 0;
  bool listening = false;
};

// inode -> TCP socket, from /proc/net/tcp and tcp6.
std::map<std::string, TcpSocket> tcpSockets() {
  std::map<std::string, TcpSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto port = [](const std::string& address) {
        size_t colon = address.rfind(':');
        return colon == std::string::npos
                   ? 0
                   : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
      };
      out[inode] = TcpSocket{port(local), port(remote), state == "0A"};
    }
  }
  return out;
}

std::set<std::string> unixSockets() {
  std::set<std::string> out;
  std::ifstream f("/proc/net/unix");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, st, inode;
    fields >> num >> refs >> protocol >> flags >> type >> st >> inode;
    out.insert(inode);
  }
  return out;
}
}  // namespace

Extension::FdCensus Extension::fdCensus(int peerPort, int localPort) const {
  FdCensus c;
  auto tcp = tcpSockets();
  auto pairs = unixSockets();
  std::string dir = "/proc/" + std::to_string(child_.pid()) + "/fd/";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return c;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++c.total;
    char target[256];
    ssize_t n = ::readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
    std::string t = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    if (t.rfind("socket:[", 0) != 0) {
      ++c.other;
      continue;
    }
    std::string inode = t.substr(8, t.size() - 9);
    if (auto it = tcp.find(inode); it != tcp.end()) {
      if (it->second.remotePort == peerPort) {
        ++c.toPort;
      } else if (it->second.localPort == localPort && !it->second.listening) {
        ++c.acceptedOnPort;
      } else {
        ++c.other;
      }
    } else if (pairs.count(inode)) {
      ++c.unixSockets;
    } else {
      ++c.other;
    }
  }
  ::closedir(d);
  return c;
}

long Extension::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::optional<int> shutdown(testkit::ExtensionsApiStub& api, Extension& ext,
                            std::chrono::milliseconds timeout) {
  api.pushShutdown();
  return ext.child().wait(timeout);
}

Counters reportedCounters(const testkit::ControllerStub& controller) {
  Counters sum;
  for (const auto& r : controller.requests("/nginxstats")) {
    JsonValue doc = JsonValue::parse(r.body, nullptr, false);
    if (!doc.is_object()) continue;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it.value().is_number_unsigned()) sum[it.key()] += it.value().get<uint64_t>();
    }
  }
  return sum;
}

std::vector<std::string> deliveredIds(const testkit::ControllerStub& controller) {
  std::vector<std::string> ids;
  for (const auto& r : controller.requests("/mergedlog")) {
    JsonValue doc = JsonValue::parse(r.body, nullptr, false);
    if (!doc.is_array()) continue;
    for (const JsonValue& rec : doc) {
      const JsonValue* id = nullptr;
      if (rec.contains("request") && rec["request"].contains("headers")) {
        const JsonValue& headers = rec["request"]["headers"];
        if (headers.contains("x-request-id")) id = &headers["x-request-id"];
      }
      if (id && id->is_string()) ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

bool waitDelivered(const testkit::ControllerStub& controller, const std::string& id,
                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string quoted = "\"" + id + "\"";
  size_t seen = 0;  // batches already looked at
  do {
    auto batches = controller.requests("/mergedlog");
    for (; seen < batches.size(); ++seen) {
      if (batches[seen].body.find(quoted) == std::string::npos) continue;  // cheap test first
      JsonValue doc = JsonValue::parse(batches[seen].body, nullptr, false);
      if (!doc.is_array()) continue;
      for (const JsonValue& rec : doc) {
        if (!rec.contains("request") || !rec["request"].contains("headers")) continue;
        const JsonValue& headers = rec["request"]["headers"];
        if (headers.is_object() && headers.value("x-request-id", "") == id) return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

testkit::ControllerReply reply(int status, std::map<std::string, std::string> headers) {
  testkit::ControllerReply r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

testkit::ControllerReply delayedReply(std::chrono::milliseconds delay) {
  testkit::ControllerReply r;
  r.delay = delay;
  return r;
}

testkit::ControllerReply hangingReply() {
  testkit::ControllerReply r;
  r.hang = true;
  return r;
}

std::string capture(const std::string& id, size_t bytes) {
  return testkit::sampleCapture(id, bytes);
}

void sendUdpCapture(int port, const std::string& id) {
  Status sent = testkit::sendUdp("127.0.0.1", static_cast<uint16_t>(port), capture(id));
  ASSERT_TRUE(sent.ok()) << sent.error().message;
}

void expectNoSanitizerReport(const std::string& output) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                           "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer"}) {
    EXPECT_EQ(output.find(mark), std::string::npos) << "sanitizer report in the extension's output:\n"
                                                    << output;
  }
}

bool waitUdpBound(int port, std::chrono::milliseconds timeout) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream f(table);
      std::string line;
      std::getline(f, line);  // column titles
      while (std::getline(f, line)) {
        // "  sl  local_address rem_address ...": the local address is the second field.
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if ((local + " ").find(hex) != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

FaultFront::FaultFront(int backendPort, Mode mode) : backendPort_(backendPort), mode_(mode) {
  listenFd_ = listenLoopback(SOCK_STREAM, &port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultFront::~FaultFront() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void FaultFront::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void FaultFront::serve(int client) {
  Mode mode = mode_;
  if (mode == Mode::kResetMidRequest) {
    readSome(client, true);
    linger hard{1, 0};  // close with RST
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);
    ++broken_;
    return;
  }
  if (mode == Mode::kGarbage) {
    readSome(client, false);
    static const char kGarbage[] = "this is neither HTTP nor TLS\r\n\r\n";
    (void)!::send(client, kGarbage, sizeof kGarbage - 1, MSG_NOSIGNAL);
    ::close(client);
    ++broken_;
    return;
  }
  int backend = connectLoopback(backendPort_);
  if (backend < 0) {
    ::close(client);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(client);
    open_.push_back(backend);
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
  char buf[16384];
  bool open = true;
  while (open && !stop_) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(open_, client);
  std::erase(open_, backend);
  ::close(client);
  ::close(backend);
}

}  // namespace faulttest
