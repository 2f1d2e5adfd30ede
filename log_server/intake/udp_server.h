#pragma once
// UDP listener: one datagram, one captured event. One thread at a time receives, decodes and
// queues, so records leave in arrival order; a thread left to send its capture does so while
// a second thread waits for the next datagram (leader/follower), so the socket is read on while
// the first waits for the controller. startUDPServer runs on a thread of its own; the other functions
// are its steps, public so tests can bind port 0 and learn the port.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "log_server/intake/queueing.h"
#include "platform/error.h"
#include "platform/socket.h"

// Larger than any UDP payload, so every datagram is read whole.
inline constexpr size_t kUdpBufferSize = 65536;

// Called once the listener has read its socket empty after the stop (or could not open it):
// the shutdown's last flush waits for it, so datagrams that came while the process was frozen
// are not left unread at the exit.
using AfterLastRead = std::function<void()>;

// Runs until the stop signal is seen (between datagrams) or the socket cannot be opened.
void startUDPServer(std::stop_token stop, const std::string& ip, uint64_t port,
                    AfterLastRead afterLastRead = {});

// A UDP socket bound to ip:port; text that is not a literal IPv4 or IPv6 address (a host
// name, an empty text) binds every local address at that port.
Result<UniqueFd> openUdpSocket(const std::string& ip, uint64_t port);

// Receives datagrams on `socket` until the stop signal is seen, then reads what is still
// waiting in it (queued for the drain, nothing sent here) and calls `afterLastRead`, and closes
// it once every receiving thread has ended. The stop is noticed at once, even when nothing
// arrives (within kListenerPollInterval should the descriptor that signals it not be had).
void serveUDP(std::stop_token stop, UniqueFd socket, AfterLastRead afterLastRead = {});

enum class UdpReceive { kHandled, kNothing, kFailed };
// Receives one datagram into `buffer` (kUdpBufferSize bytes) without waiting, decodes and
// queues it, with its counting and logging. Nothing waiting counts nothing. With `sendHere`, the
// record's send may be left to the caller (see decodeAndQueue).
UdpReceive handleUDPConnection(int fd, char* buffer, TakenSend* sendHere = nullptr);
