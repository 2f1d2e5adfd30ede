#include "log_server/intake/udp_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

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

namespace {

// The receiving threads on the one socket. One at a time holds the receiving role: it receives,
// decodes and hands over, so records keep their arrival order. A thread left to send its capture
// hands the role on before the round trip. Two suffice: a capture is sent on its receiving
// thread only while no other request is out, so only one of them is ever sending.
class Receivers {
 public:
  Receivers(std::stop_token stop, int fd) : stop_(std::move(stop)), fd_(fd) {}

  // The first receiving thread; returns at the stop, once the second (if started) has ended.
  void run() {
    receive();
    if (second_.joinable()) second_.join();
  }

 private:
  void receive();
  bool takeRole();
  void handRoleOn();

  const std::stop_token stop_;
  const int fd_;
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
  int waiting_ = 0;     // threads waiting for the role
  std::thread second_;  // started the first time the role is handed on: most functions never send
  FailurePacer pacer_;  // used by the role's holder only
};

void Receivers::receive() {
  // One buffer per thread for its life: a decoded record copies what it keeps.
  auto buffer = std::make_unique<char[]>(kUdpBufferSize);
  while (takeRole()) {
    TakenSend send;
    while (!stop_.stop_requested() && !send.pending()) {
      switch (handleUDPConnection(fd_, buffer.get(), &send)) {
        case UdpReceive::kFailed:
          pacer_.failed();
          break;
        case UdpReceive::kHandled:
          pacer_.succeeded();
          break;
        case UdpReceive::kTimedOut:
          break;
      }
    }
    handRoleOn();
    send.run();
  }
}

bool Receivers::takeRole() {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_;
  // Not woken by the stop itself: the holder sees it within a poll interval and hands on.
  free_.wait(lock, [&] { return !held_ || stop_.stop_requested(); });
  --waiting_;
  if (stop_.stop_requested()) return false;
  held_ = true;
  return true;
}

void Receivers::handRoleOn() {
  std::unique_lock<std::mutex> lock(mu_);
  held_ = false;
  // Only the first thread gets here before the second exists.
  if (waiting_ == 0 && !second_.joinable() && !stop_.stop_requested()) {
    second_ = std::thread([this] { receive(); });
    return;
  }
  lock.unlock();
  free_.notify_one();
}

}  // namespace

void serveUDP(std::stop_token stop, UniqueFd socket) {
  timeval timeout{0, static_cast<suseconds_t>(kListenerPollInterval.count() * 1000)};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Receivers(std::move(stop), socket.get()).run();
}

UdpReceive handleUDPConnection(int fd, char* buffer, TakenSend* sendHere) {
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
  decodeAndQueue(std::string_view(buffer, static_cast<size_t>(n)), extensionStats.UdpServerUnmarshalError,
                 sendHere);
  return UdpReceive::kHandled;
}
