// Per-capture floor with a plain socket: the least any forwarder must do per capture.
//
// One thread, in a loop: recv() one UDP datagram (blocking, into a reused 64 KiB buffer); gzip
// exactly its bytes with libdeflate at LEVEL (1 in the benchmark) into a reused buffer with a
// compressor made once; write one hand-written HTTP/1.1 request (POST PATH, Host,
// Content-Type: application/json, Content-Encoding: gzip, Content-Length) and the body with one
// writev() on a TCP connection kept open for the whole run (TCP_NODELAY; opened again only if
// the server closed it); read the reply until its head and Content-Length bytes of body are in.
// Nothing else: no parsing of the capture, no mapping, no queue, no retries, no TLS, no logging.
// Runs until killed. Usage: floor_socket UDP_PORT HOST_IPV4 TCP_PORT PATH LEVEL
#include <arpa/inet.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int connectTo(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Reads one reply: its head, then Content-Length bytes of body. False when the connection broke.
bool readReply(int fd, std::string& in) {
  in.clear();
  char buf[4096];
  size_t headEnd = std::string::npos, want = 0;
  while (true) {
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      headEnd += 4;
      const char* cl = strcasestr(in.c_str(), "\r\nContent-Length:");
      want = cl ? std::strtoul(cl + 17, nullptr, 10) : 0;
    }
    if (headEnd != std::string::npos && in.size() >= headEnd + want) return true;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: floor_socket UDP_PORT HOST_IPV4 TCP_PORT PATH LEVEL\n");
    return 2;
  }
  const char* host = argv[2];
  const int port = std::atoi(argv[3]);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(std::atoi(argv[5]));
  static char datagram[65536];
  std::string body(libdeflate_gzip_compress_bound(compressor, sizeof(datagram)), '\0');
  std::string head, reply;
  const std::string prefix =
      std::string("POST ") + argv[4] + " HTTP/1.1\r\nHost: " + host + ":" + argv[3] +
      "\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: ";
  int fd = -1;
  while (true) {
    ssize_t n = ::recv(udp, datagram, sizeof(datagram), 0);
    if (n <= 0) continue;
    size_t z =
        libdeflate_gzip_compress(compressor, datagram, static_cast<size_t>(n), body.data(), body.size());
    head = prefix;
    head += std::to_string(z);
    head += "\r\n\r\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd < 0 && (fd = connectTo(host, port)) < 0) break;
      iovec iov[2] = {{head.data(), head.size()}, {body.data(), z}};
      if (::writev(fd, iov, 2) == static_cast<ssize_t>(head.size() + z) && readReply(fd, reply)) break;
      ::close(fd);  // the server closed an idle connection: open it again once
      fd = -1;
    }
  }
}
