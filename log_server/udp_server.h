#pragma once
// UDP listener: one datagram, one captured event.

#include <cstdint>
#include <stop_token>
#include <string>

// Runs until the stop signal is seen (between datagrams) or the socket cannot be opened.
void startUDPServer(std::stop_token stop, const std::string& ip, uint64_t port);
