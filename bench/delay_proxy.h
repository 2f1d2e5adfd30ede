#pragma once
// A TCP relay on 127.0.0.1 that makes loopback look like a distant server: every chunk is
// forwarded `oneWay` after it was read, in each direction, so each round trip over it (a TLS
// handshake flight, a request and its answer) takes 2 x oneWay. The kernel completes the TCP
// handshake with the relay at once, so the first bytes from the client wait one round trip
// more, as they would behind a real SYN / SYN-ACK. Serves until the object goes away; for
// benchmarks only (threads per connection, nothing bounded).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class DelayProxy {
 public:
  DelayProxy(int upstreamPort, std::chrono::milliseconds oneWay) : upstream_(upstreamPort), oneWay_(oneWay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_, 16) != 0)
      return;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~DelayProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.detach();  // they end when their sockets close; the process ends soon
  }
  int port() const { return port_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void acceptLoop() {
    while (true) {
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(upstream_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      pump(client, server, oneWay_ * 2);
      pump(server, client, std::chrono::milliseconds(0));
    }
  }

  // Bytes read from `from` are written to `to` oneWay_ later (the first chunk `extraFirst` more).
  void pump(int from, int to, std::chrono::milliseconds extraFirst) {
    struct Chunk {
      std::chrono::steady_clock::time_point due;
      std::string bytes;
    };
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto queue = std::make_shared<std::deque<Chunk>>();
    auto done = std::make_shared<bool>(false);
    pumps_.emplace_back([=, this] {
      char buf[16384];
      auto extra = extraFirst;
      while (true) {
        ssize_t n = ::read(from, buf, sizeof(buf));
        std::lock_guard<std::mutex> lock(state->first);
        if (n <= 0) {
          *done = true;
          state->second.notify_all();
          return;
        }
        queue->push_back(
            {std::chrono::steady_clock::now() + oneWay_ + extra, std::string(buf, static_cast<size_t>(n))});
        extra = std::chrono::milliseconds(0);
        state->second.notify_all();
      }
    });
    pumps_.emplace_back([=] {
      while (true) {
        std::unique_lock<std::mutex> lock(state->first);
        state->second.wait(lock, [&] { return !queue->empty() || *done; });
        if (queue->empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        Chunk c = std::move(queue->front());
        queue->pop_front();
        lock.unlock();
        std::this_thread::sleep_until(c.due);
        if (::write(to, c.bytes.data(), c.bytes.size()) < 0) return;
      }
    });
  }

  int upstream_;
  std::chrono::milliseconds oneWay_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace bench
