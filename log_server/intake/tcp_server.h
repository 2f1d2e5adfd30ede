#pragma once
// TCP listener: one line, one captured event. One thread accepts; each connection has a
// detached thread of its own that owns its socket. startTCPServer runs on a thread of its
// own; the other functions are its steps, public so tests can bind port 0.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/socket.h"

inline constexpr size_t kTcpReadBufferSize = 4096;
// The longest line taken, its line feed included. A longer line is skipped as it streams
// in (counted and logged as a decoding failure), so a connection holds at most this much.
inline constexpr size_t kMaxTcpLineBytes = size_t{8} << 20;
// The most all connections together hold of lines not yet complete (or being decoded). A line
// that would go beyond is skipped like an overlong one, so many connections each holding a
// long unfinished line cannot add up.
inline constexpr size_t kMaxTcpPendingBytes = size_t{12} << 20;

// Descriptors agent connections leave free, so captures taken can still be sent (the
// connections to the controller, the heartbeat, the control plane, the Extensions API).
inline constexpr size_t kDescriptorsKeptForDelivery = 64;

// Runs until the stop signal is seen (between accepts) or the socket cannot be opened.
void startTCPServer(std::stop_token stop, const std::string& ip, uint64_t portnum);

// A listening socket on host:port: an IP literal (IPv6 with or without brackets), a host
// name resolved by the system (IPv4 preferred), or empty for every local address.
Result<UniqueFd> openTcpListener(const std::string& ip, uint64_t portnum);

// Accepts connections until the stop signal is seen, then closes the listening socket;
// connection threads already running go on. The stop is noticed within kListenerPollInterval.
void serveTCP(std::stop_token stop, UniqueFd listener);

// One agent connection counted as open, from its accept (before its thread runs: a burst of
// accepts would outrun threads that count themselves, past the descriptor bound) until the
// end of its thread's last step. Move-only.
class TcpConnectionSlot {
 public:
  TcpConnectionSlot();
  TcpConnectionSlot(TcpConnectionSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  TcpConnectionSlot& operator=(TcpConnectionSlot&&) = delete;
  ~TcpConnectionSlot();

 private:
  bool held_;
};

// Reads lines until the peer closes, a read fails or a put fails; then closes `connection`
// and gives its slot back.
void handleTCPConnection(UniqueFd connection, TcpConnectionSlot slot);

// Agent connections accepted whose threads have not yet ended.
size_t openTcpConnections();
