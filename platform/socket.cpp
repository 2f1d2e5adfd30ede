#include "platform/socket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/text.h"

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errnoText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // the GNU variant returns the text
  lowerFirstLetter(text);
  return text;
}

std::string sockaddrText(const sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

namespace {
template <typename Get>
std::string addressText(int fd, Get get) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}
}  // namespace

std::string localAddressText(int fd) {
  return addressText(fd, ::getsockname);
}
std::string peerAddressText(int fd) {
  return addressText(fd, ::getpeername);
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

bool SocketAddress::unspecified() const {
  if (storage.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (storage.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
  }
  return false;
}

std::optional<SocketAddress> ipLiteralAddress(std::string_view ip, uint16_t port) {
  std::string text(ip);
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  a = SocketAddress();
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

Result<UniqueFd> openBoundSocket(int type, const std::optional<SocketAddress>& address, uint16_t port,
                                 std::string_view what) {
  SocketAddress bindTo;
  bool everyAddress = !address || address->unspecified();
  if (everyAddress) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&bindTo.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    bindTo.length = sizeof(sockaddr_in6);
  } else {
    bindTo = *address;
  }
  int family = bindTo.storage.ss_family;
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd && everyAddress && errno == EAFNOSUPPORT) {  // no IPv6 here: every IPv4 address
    bindTo = SocketAddress();
    auto* in = reinterpret_cast<sockaddr_in*>(&bindTo.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(port);
    bindTo.length = sizeof(sockaddr_in);
    family = AF_INET;
    fd.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  }
  if (!fd) return Error(fmt::format("{}: socket: {}", what, errnoText(errno)));
  int on = 1, off = 0;
  if (family == AF_INET6) {
    // Every address means IPv4 too; one given IPv6 address means just that.
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, everyAddress ? &off : &on, sizeof(int));
  }
  if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), bindTo.get(), bindTo.length) != 0) {
    return Error(fmt::format("{}: bind: {}", what, errnoText(errno)));
  }
  if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) {
    return Error(fmt::format("{}: listen: {}", what, errnoText(errno)));
  }
  return fd;
}
