#pragma once
// Stands in for the in-function agent's transport: sends capture bytes to the extension as
// UDP datagrams or as lines on a TCP connection. Builds no captures (see sample_capture.h).
// sendUdp is thread-safe; a TcpSender belongs to one thread at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/socket.h"

namespace testkit {

// Sends `bytes` as one datagram to host:port (an IP literal or a host name).
Status sendUdp(const std::string& host, uint16_t port, std::string_view bytes);

// A port on 127.0.0.1 free for `type` (SOCK_DGRAM or SOCK_STREAM) right now, or 0.
int freeLoopbackPort(int type);

// A UDP socket connected to one listener, for senders that send many datagrams.
class UdpSender {
 public:
  Status connect(const std::string& host, uint16_t port);
  Status send(std::string_view bytes);

 private:
  UniqueFd fd_;
};

class TcpSender {
 public:
  Status connect(const std::string& host, uint16_t port);
  // Sends `line` followed by a line feed.
  Status sendLine(std::string_view line);
  // Sends the bytes as they are (a line without its line feed, CRLF endings, fragments).
  Status sendRaw(std::string_view bytes);
  // Ends the sending side; the listener then sees the end of the stream.
  void closeWrite();
  // Waits until the listener closes its side; false on timeout.
  bool waitForPeerClose(std::chrono::milliseconds timeout);
  void close() { fd_.reset(); }
  bool connected() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

}  // namespace testkit
