#pragma once
// A TCP server on loopback that answers every connection with canned bytes, for
// answers no well-behaved HTTP server would give (a body that breaks off, a stall).

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace testkit {

class RawServer {
 public:
  // Sends `reply` after reading the request head, then waits `holdOpen` before closing.
  RawServer(std::string reply, std::chrono::milliseconds holdOpen = std::chrono::milliseconds(0));
  ~RawServer();
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::chrono::milliseconds holdOpen_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testkit
