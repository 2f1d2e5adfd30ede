#pragma once
// Sees captures and controller requests on loopback at the moment they are written, as the
// kernel does: a packet socket on "lo" gets every IPv4 packet over loopback with the timestamp
// the kernel gave it as the loopback device queued it, inside the writer's system call.
// So "capture to wire" runs from the datagram's transmission to that of the last segment of
// the request carrying it, and no reader's wake-up (the stand-in controller's) counts. Plain
// HTTP only: a request is found by its head ("POST " + path prefix) and Content-Length, and its
// gzip body is inflated to count the records it carries (recordsInBody). Needs CAP_NET_RAW
// (root); without it ok() is false and the caller measures otherwise. For benchmarks only.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/gzip.h"

namespace bench {

// The records an events request's (inflated) body carries: each of the extension's holds one
// "tries" array; a body without any, a floor's raw capture, counts as one.
inline size_t recordsInBody(std::string_view body) {
  size_t n = 0;
  for (size_t at = body.find("\"tries\":["); at != std::string_view::npos;
       at = body.find("\"tries\":[", at + 1))
    ++n;
  return std::max<size_t>(n, 1);
}

class WireTap {
 public:
  using Time = std::chrono::nanoseconds;  // CLOCK_REALTIME, as the kernel stamps packets

  // Watches datagrams of at least `minDatagram` bytes to UDP `udpPort` and POST requests whose
  // target starts with `pathPrefix` to TCP `httpPort`.
  WireTap(uint16_t udpPort, uint16_t httpPort, std::string pathPrefix, size_t minDatagram = 512)
      : udpPort_(udpPort),
        httpPort_(httpPort),
        prefix_("POST " + std::move(pathPrefix)),
        minDatagram_(minDatagram) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) return;
    const int on = 1, buffer = 32 << 20;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (at.sll_ifindex == 0 || ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    reader_ = std::thread([this] { read(); });
  }
  ~WireTap() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Forgets what was seen so far (after a warm-up, with nothing in flight).
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    datagrams_.clear();
    records_.clear();
  }
  // Transmission times of the watched datagrams, in order.
  std::vector<Time> datagrams() const {
    std::lock_guard<std::mutex> lock(mu_);
    return datagrams_;
  }
  // For each record, in the order the requests ended: when its request's last byte was written.
  std::vector<Time> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // Packets the kernel dropped before the tap read them: the figures are then incomplete.
  unsigned drops() const {
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    if (fd_ < 0 || ::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) return 0;
    dropped_ += stats.tp_drops;
    return dropped_;
  }

 private:
  void read() {
    std::vector<char> packet(70000);
    char control[256];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      iovec iov{packet.data(), packet.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      // The kernel shows a loopback packet to the tap once, as received: stamped as the loopback
      // device queues it, inside the writer's system call. Should it show the sending too, that
      // copy is left out so that nothing counts twice.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      Time at{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
      packetSeen(std::string_view(packet.data(), static_cast<size_t>(n)), at);
    }
  }

  void packetSeen(std::string_view p, Time at) {
    if (p.size() < sizeof(iphdr)) return;
    iphdr ip;
    std::memcpy(&ip, p.data(), sizeof ip);
    const size_t ipLen = ip.ihl * 4u, total = std::min<size_t>(ntohs(ip.tot_len), p.size());
    if (ipLen < sizeof(iphdr) || total < ipLen) return;
    std::string_view l4 = p.substr(ipLen, total - ipLen);
    if (ip.protocol == IPPROTO_UDP && l4.size() >= sizeof(udphdr)) {
      udphdr udp;
      std::memcpy(&udp, l4.data(), sizeof udp);
      if (ntohs(udp.dest) == udpPort_ && l4.size() - sizeof udp >= minDatagram_) {
        std::lock_guard<std::mutex> lock(mu_);
        datagrams_.push_back(at);
      }
    } else if (ip.protocol == IPPROTO_TCP && l4.size() >= sizeof(tcphdr)) {
      tcphdr tcp;
      std::memcpy(&tcp, l4.data(), sizeof tcp);
      const size_t off = tcp.doff * 4u;
      if (ntohs(tcp.dest) != httpPort_ || off > l4.size() || off == l4.size()) return;
      segment(ntohs(tcp.source), l4.substr(off), at);
    }
  }

  // Appends a segment's payload to its connection's bytes and takes every request now whole.
  void segment(uint16_t flow, std::string_view payload, Time at) {
    std::string& bytes = flows_[flow];
    bytes.append(payload);
    while (true) {
      size_t headEnd = bytes.find("\r\n\r\n");
      if (headEnd == std::string::npos) return;
      std::string_view head(bytes.data(), headEnd);
      size_t length = contentLength(head);
      size_t whole = headEnd + 4 + length;
      if (bytes.size() < whole) return;
      if (head.substr(0, prefix_.size()) == prefix_) {
        size_t n = recordsIn(std::string_view(bytes).substr(headEnd + 4, length));
        std::lock_guard<std::mutex> lock(mu_);
        records_.insert(records_.end(), n, at);
      }
      bytes.erase(0, whole);
    }
  }

  static size_t contentLength(std::string_view head) {
    static constexpr std::string_view kName = "\r\ncontent-length:";
    for (size_t i = 0; i + kName.size() <= head.size(); ++i) {
      if (strncasecmp(head.data() + i, kName.data(), kName.size()) != 0) continue;
      size_t v = i + kName.size(), n = 0;
      while (v < head.size() && head[v] == ' ') ++v;
      while (v < head.size() && head[v] >= '0' && head[v] <= '9')
        n = n * 10 + static_cast<size_t>(head[v++] - '0');
      return n;
    }
    return 0;
  }

  size_t recordsIn(std::string_view body) {
    return gzipDecompress(body, inflated_).ok() ? recordsInBody(inflated_) : 1;
  }

  const uint16_t udpPort_, httpPort_;
  const std::string prefix_;
  const size_t minDatagram_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::map<uint16_t, std::string> flows_;  // the reader's own
  std::string inflated_;                   // the reader's own
  mutable std::mutex mu_;
  std::vector<Time> datagrams_, records_;
  mutable unsigned dropped_ = 0;
};

}  // namespace bench
