#include "testkit/agent_sender.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testkit {
namespace {

// A socket of `type` connected to host:port.
Result<UniqueFd> connectTo(const std::string& host, uint16_t port, int type) {
  addrinfo hints{};
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::string last = "no address";
  for (const addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd && ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    last = errnoText(errno);
  }
  ::freeaddrinfo(found);
  return Error(fmt::format("connect {}:{}: {}", host, port, last));
}

Status sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("send: " + errnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

}  // namespace

int freeLoopbackPort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

Status sendUdp(const std::string& host, uint16_t port, std::string_view bytes) {
  UdpSender sender;
  if (Status s = sender.connect(host, port); !s.ok()) return s;
  return sender.send(bytes);
}

Status UdpSender::connect(const std::string& host, uint16_t port) {
  Result<UniqueFd> fd = connectTo(host, port, SOCK_DGRAM);
  if (!fd.ok()) return fd.error();
  fd_ = std::move(fd).value();
  return Status::Ok();
}

Status UdpSender::send(std::string_view bytes) {
  ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), 0);
  if (n < 0) return Error("send: " + errnoText(errno));
  if (static_cast<size_t>(n) != bytes.size()) return Error("send: datagram cut short");
  return Status::Ok();
}

Status TcpSender::connect(const std::string& host, uint16_t port) {
  Result<UniqueFd> fd = connectTo(host, port, SOCK_STREAM);
  if (!fd.ok()) return fd.error();
  fd_ = std::move(fd).value();
  return Status::Ok();
}

Status TcpSender::sendLine(std::string_view line) {
  std::string framed;
  framed.reserve(line.size() + 1);
  framed.append(line);
  framed.push_back('\n');
  return sendRaw(framed);
}

Status TcpSender::sendRaw(std::string_view bytes) {
  if (!fd_) return Error("not connected");
  return sendAll(fd_.get(), bytes);
}

void TcpSender::closeWrite() {
  if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

bool TcpSender::waitForPeerClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[256];
  while (fd_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return true;  // end of stream or reset
  }
  return true;
}

}  // namespace testkit
