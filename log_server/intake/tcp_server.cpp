#include "log_server/intake/tcp_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "log_server/intake/queueing.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/text.h"

namespace {

// The first address the system gives for `host`, IPv4 preferred as Go's listener does.
Result<SocketAddress> resolveHost(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    std::string text = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    lowerFirstLetter(text);
    return Error(fmt::format("listen tcp: lookup {}: {}", host, text));
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (!pick || (pick->ai_family != AF_INET && a->ai_family == AF_INET)) pick = a;
  }
  SocketAddress address;
  if (pick) {
    std::memcpy(&address.storage, pick->ai_addr, pick->ai_addrlen);
    address.length = pick->ai_addrlen;
  }
  ::freeaddrinfo(found);
  if (!pick) return Error(fmt::format("listen tcp: lookup {}: no suitable address", host));
  return address;
}

// While connections are held back, the log says so again after this long.
constexpr std::chrono::seconds kHeldBackReminder{60};

// How many agent connections may be open at once: the descriptor limit less those kept for
// delivery. Read at each accept, so a limit changed while running counts.
size_t connectionBound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  auto n = static_cast<size_t>(limit.rlim_cur);
  return n > 2 * kDescriptorsKeptForDelivery ? n - kDescriptorsKeptForDelivery : n / 2;
}

}  // namespace

Result<UniqueFd> openTcpListener(const std::string& ip, uint64_t portnum) {
  std::string host = ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = std::to_string(portnum);
  std::string endpoint = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                             : fmt::format("{}:{}", host, port);
  if (portnum > 65535) return Error(fmt::format("listen tcp: address {}: invalid port", port));
  auto portNumber = static_cast<uint16_t>(portnum);
  std::optional<SocketAddress> address;
  if (!host.empty()) {
    address = ipLiteralAddress(host, portNumber);
    if (!address) {
      Result<SocketAddress> resolved = resolveHost(host, portNumber);
      if (!resolved.ok()) return resolved.error();
      address = resolved.value();
    }
  }
  return openBoundSocket(SOCK_STREAM, address, portNumber, "listen tcp " + endpoint);
}

void startTCPServer(std::stop_token stop, const std::string& ip, uint64_t portnum) {
  Result<UniqueFd> listener = openTcpListener(ip, portnum);
  if (!listener.ok()) {
    incrementStats(extensionStats.TcpServerListenFailures);
    logger.Error("Error starting TCP server: {}\n", listener.error().message);
    return;
  }
  writeStdout(fmt::format("TCP Server listening on port {}\n", portnum));
  serveTCP(stop, std::move(listener).value());
}

void serveTCP(std::stop_token stop, UniqueFd listener) {
  // Non-blocking, so a connection gone between poll and accept cannot stall the loop.
  ::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
  FailurePacer pacer;
  auto acceptFailed = [&](const std::string& error) {
    incrementStats(extensionStats.TcpServerAcceptFailures);
    logger.Error("Error accepting connection: {}\n", error);
    pacer.failed();
  };
  std::optional<std::chrono::steady_clock::time_point> toldHeldBack;
  while (!stop.stop_requested()) {
    if (size_t open = openTcpConnections(), bound = connectionBound(); open >= bound) {
      // Connections beyond the bound wait in the listening socket's backlog, their lines in
      // their sockets, until one of those open ends: taking them would leave no descriptor for
      // the sends to the controller, and the captures would be dropped as undeliverable.
      auto now = std::chrono::steady_clock::now();
      if (!toldHeldBack || now - *toldHeldBack >= kHeldBackReminder) {
        logger.Warn(
            "[Tarnwick] {} TCP connections open, as many as the descriptor limit allows: further "
            "connections wait to be accepted",
            open);
        toldHeldBack = now;
      }
      std::this_thread::sleep_for(kRepeatedFailurePause);
      continue;
    }
    pollfd wait{listener.get(), POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(kListenerPollInterval.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    int fd = ready < 0 ? -1 : ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Not failures: nothing pending after all, or a peer that gave up before the accept.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      acceptFailed(fmt::format("accept tcp {}: {}", localAddressText(listener.get()), errnoText(err)));
      continue;
    }
    try {
      std::thread(handleTCPConnection, UniqueFd(fd), TcpConnectionSlot()).detach();
      pacer.succeeded();
    } catch (const std::system_error& e) {  // the connection is closed with the thread's arguments
      acceptFailed(fmt::format("cannot start a connection thread: {}", e.what()));
    }
  }
}
