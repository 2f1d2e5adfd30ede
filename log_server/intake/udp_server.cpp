#include "log_server/intake/udp_server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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

void startUDPServer(std::stop_token stop, const std::string& ip, uint64_t port, AfterLastRead afterLastRead) {
  Result<UniqueFd> socket = openUdpSocket(ip, port);
  if (!socket.ok()) {
    incrementStats(extensionStats.UdpServerListenFailure);
    logger.Error("Error starting UDP server: {}\n", socket.error().message);
    if (afterLastRead) afterLastRead();
    return;
  }
  serveUDP(stop, std::move(socket).value(), std::move(afterLastRead));
}

namespace {

// Waits until the socket may have a datagram, in an epoll instance of its own with the socket
// registered exclusive while armed: a datagram wakes one waiting thread only, the first
// registered among those waiting. The stop's descriptor wakes every thread, so none has to
// wake now and then to look for the stop. Without epoll (no descriptors left) it polls, waking
// every armed thread: correct, only dearer; without the stop's descriptor it looks every
// kListenerPollInterval.
class Readable {
 public:
  Readable(int fd, int stopFd, bool armed)
      : fd_(fd), stopFd_(stopFd), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = stopFd;
    if (epoll_.get() >= 0 && stopFd >= 0 && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stopFd, &stop) != 0)
      epoll_.reset();
    // Before any thread waits: a registration that fails here falls back to polling.
    if (armed && !arm()) epoll_.reset();
  }
  // From here on a datagram may wake this waiter. Should the registration fail, it is not
  // woken: what arrives meanwhile waits in the socket for the other thread, late but not lost.
  // Arming an armed waiter, or disarming a disarmed one, costs nothing.
  bool arm() {
    if (armed_.exchange(true, std::memory_order_relaxed)) return true;
    epoll_event socket{};
    socket.events = EPOLLIN | EPOLLEXCLUSIVE;
    socket.data.fd = fd_;
    return epoll_.get() < 0 || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd_, &socket) == 0;
  }
  void disarm() {
    if (!armed_.exchange(false, std::memory_order_relaxed)) return;
    if (epoll_.get() >= 0) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd_, nullptr);
  }
  void wait() {
    const int ms = stopFd_ >= 0 ? -1 : static_cast<int>(kListenerPollInterval.count());
    if (epoll_.get() >= 0) {
      epoll_event got[2];
      (void)::epoll_wait(epoll_.get(), got, 2, ms);
      return;
    }
    // poll skips a negative descriptor: an unarmed waiter waits for the stop only.
    const bool armed = armed_.load(std::memory_order_relaxed);
    pollfd p[2] = {{stopFd_, POLLIN, 0}, {armed ? fd_ : -1, POLLIN, 0}};
    (void)::poll(p, 2, ms);
  }

 private:
  const int fd_;
  const int stopFd_;
  UniqueFd epoll_;
  std::atomic<bool> armed_{false};
};

// Makes the stop's descriptor readable for good.
struct SignalStop {
  int fd;
  void operator()() const {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

// The receiving threads on the one socket (leader/follower). A thread receives and hands over
// under `handOver_`, so records keep their arrival order, and runs a send left to it after
// letting go. The first thread always waits on the socket; the second from the first send left
// to the first thread until a capture the first received goes through the queue instead (load),
// so under load the first receives alone and the second is not woken, while one lone capture
// after another costs no registration of the second each. Two suffice: a capture is sent on
// its receiving thread only while no other request is out.
class Receivers {
 public:
  Receivers(std::stop_token stop, int fd, AfterLastRead afterLastRead)
      : stop_(std::move(stop)),
        fd_(fd),
        afterLastRead_(std::move(afterLastRead)),
        stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        onStop_(stop_, SignalStop{stopFd_.get()}),
        first_(fd, stopFd_.get(), true),
        second_(fd, stopFd_.get(), false) {}

  // The first receiving thread; returns at the stop, once the second (if started) has ended.
  void run() {
    receive(first_);
    if (secondThread_.joinable()) secondThread_.join();
  }

 private:
  void receive(Readable& readable);
  void readRest(char* buffer);

  const std::stop_token stop_;
  const int fd_;
  const AfterLastRead afterLastRead_;
  bool restRead_ = false;  // under handOver_: one thread has read the socket empty after the stop
  const UniqueFd stopFd_;
  std::stop_callback<SignalStop> onStop_;
  Readable first_;
  Readable second_;
  std::mutex handOver_;
  std::thread secondThread_;  // started with the first send left to the first thread: most never send
};

void Receivers::receive(Readable& readable) {
  const bool first = &readable == &first_;
  // One buffer per thread for its life: a decoded record copies what it keeps. Not zeroed, so
  // only the pages datagrams have filled are resident.
  auto buffer = std::make_unique_for_overwrite<char[]>(kUdpBufferSize);
  FailurePacer pacer;
  while (!stop_.stop_requested()) {
    TakenSend send;
    UdpReceive got;
    {
      std::lock_guard<std::mutex> lock(handOver_);
      got = handleUDPConnection(fd_, buffer.get(), &send);
      if (send.pending() && first && !secondThread_.joinable())
        secondThread_ = std::thread([this] { receive(second_); });
    }
    switch (got) {
      case UdpReceive::kFailed:
        pacer.failed();
        break;
      case UdpReceive::kHandled:
        pacer.succeeded();
        break;
      case UdpReceive::kNothing:
        readable.wait();
        break;
    }
    if (!send.pending()) {
      // Queued, not sent here: the first is busy with a burst, which it receives alone.
      if (first && got == UdpReceive::kHandled) second_.disarm();
      continue;
    }
    // The first thread's own registration stays: a send left to the second needs no help.
    if (first) (void)second_.arm();
    send.run();
    // What came during the send was received by the second; with nothing left, a receive
    // would only find the socket empty, so wait, which returns at once when it is not.
    readable.wait();
  }
  readRest(buffer.get());
}

void Receivers::readRest(char* buffer) {
  std::lock_guard<std::mutex> lock(handOver_);
  if (std::exchange(restRead_, true)) return;
  // Queued, not sent here: the drain's last flush takes them with the rest.
  for (int failures = 0; failures < 2;) {
    UdpReceive got = handleUDPConnection(fd_, buffer);
    if (got == UdpReceive::kNothing) break;
    failures = got == UdpReceive::kFailed ? failures + 1 : 0;
  }
  if (afterLastRead_) afterLastRead_();
}

}  // namespace

void serveUDP(std::stop_token stop, UniqueFd socket, AfterLastRead afterLastRead) {
  Receivers(std::move(stop), socket.get(), std::move(afterLastRead)).run();
}

UdpReceive handleUDPConnection(int fd, char* buffer, TakenSend* sendHere) {
  ssize_t n = ::recv(fd, buffer, kUdpBufferSize, MSG_DONTWAIT);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return UdpReceive::kNothing;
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
