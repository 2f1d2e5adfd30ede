#pragma once
// Owned socket descriptors and the few socket helpers the listeners share: binding on one
// address or on every local address, and Go-style address and error texts.
// UniqueFd is a move-only owner used by one thread at a time; the functions are thread-safe.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an errno value with a lower-case first letter, as Go prints it
// ("connection reset by peer").
std::string errnoText(int err);

// "127.0.0.1:9015" or "[::1]:9015".
std::string sockaddrText(const sockaddr* addr);
// The local or the peer address of a socket as text; empty when unknown.
std::string localAddressText(int fd);
std::string peerAddressText(int fd);
// The local port a socket is bound to, 0 when unknown.
uint16_t boundPort(int fd);

// A socket address, as a literal IP address or a host's resolved address makes it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  bool unspecified() const;  // 0.0.0.0 or ::
};

// `ip` as a literal IPv4 or IPv6 address (no zone, no brackets) with `port`; nullopt otherwise.
std::optional<SocketAddress> ipLiteralAddress(std::string_view ip, uint16_t port);

// A bound socket of `type` (SOCK_DGRAM, or SOCK_STREAM which is also put into the listening
// state with SO_REUSEADDR). With no address, or an unspecified one, it binds every local
// address: dual-stack IPv6 where the system has IPv6, else IPv4. Errors read
// "<what>: bind: address already in use".
Result<UniqueFd> openBoundSocket(int type, const std::optional<SocketAddress>& address, uint16_t port,
                                 std::string_view what);
