#include "log_server/intake/udp_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "log_server/intake/event_log.h"
#include "log_server/intake/queueing.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"

namespace {
// Room for bursts while the listener decodes; the kernel caps it at net.core.rmem_max.
constexpr int kReceiveBufferBytes = 4 << 20;
}  // namespace

Result<UniqueFd> openUdpSocket(const std::string& ip, uint64_t port) {
  std::optional<SocketAddress> address =
      port <= 65535 ? ipLiteralAddress(ip, static_cast<uint16_t>(port)) : std::nullopt;
  std::string shown = address ? sockaddrText(address->get()) : fmt::format(":{}", port);
  std::string what = fmt::format("listen udp {}", shown);
  if (port > 65535) return Error(what + ": invalid port");
  Result<UniqueFd> socket = openBoundSocket(SOCK_DGRAM, address, static_cast<uint16_t>(port), what);
  // Before anything can arrive: a burst right after the bind must not meet the small default.
  if (socket.ok()) {
    ::setsockopt(socket.value().get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                 sizeof kReceiveBufferBytes);
  }
  return socket;
}

void startUDPServer(std::stop_token stop, const std::string& ip, uint64_t port) {
  Result<UniqueFd> socket = openUdpSocket(ip, port);
  if (!socket.ok()) {
    incrementStats(extensionStats.UdpServerListenFailure);
    logger.Error("Error starting UDP server: {}\n", socket.error().message);
    return;
  }
  serveUDP(stop, std::move(socket).value());
}

void serveUDP(std::stop_token stop, UniqueFd socket) {
  timeval timeout{0, static_cast<suseconds_t>(kListenerPollInterval.count() * 1000)};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // One buffer for the listener's life: a decoded record copies what it keeps.
  auto buffer = std::make_unique<char[]>(kUdpBufferSize);
  FailurePacer pacer;
  while (!stop.stop_requested()) {
    switch (handleUDPConnection(socket.get(), buffer.get())) {
      case UdpReceive::kFailed:
        pacer.failed();
        break;
      case UdpReceive::kHandled:
        pacer.succeeded();
        break;
      case UdpReceive::kTimedOut:
        break;
    }
  }
}

UdpReceive handleUDPConnection(int fd, char* buffer) {
  ssize_t n = ::recv(fd, buffer, kUdpBufferSize, 0);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return UdpReceive::kTimedOut;
    incrementStats(extensionStats.UdpServerReadErrors);
    logger.Error("Error reading from UDP: {}\n",
                 fmt::format("read udp {}: {}", localAddressText(fd), errnoText(err)));
    return UdpReceive::kFailed;
  }
  incrementStats(extensionStats.TotalEventsReceived);
  decodeAndQueue(std::string_view(buffer, static_cast<size_t>(n)), extensionStats.UdpServerUnmarshalError);
  return UdpReceive::kHandled;
}
