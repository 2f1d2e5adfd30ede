#pragma once
// TCP listener: one line, one captured event; a thread per connection.

#include <cstdint>
#include <stop_token>
#include <string>

// Runs until the stop signal is seen (between accepts) or the socket cannot be opened.
void startTCPServer(std::stop_token stop, const std::string& ip, uint64_t portnum);
