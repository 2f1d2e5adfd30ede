#pragma once
// Shared helpers for unit tests: capturing the logger, scoped environment variables, and a
// bare loopback listener.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log_server/support/logger.h"

namespace testsupport {

// Redirects the logger into a pipe for the object's lifetime; text() returns what was written.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = DebugLevel) : savedLevel_(logger.Level) {
    if (::pipe(fds_) == 0) {
      ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
      ::fcntl(fds_[0], F_SETPIPE_SZ, 1 << 20);
      logger.setOutputFd(fds_[1]);
    }
    logger.Level = level;
  }
  ~LogCapture() {
    logger.setOutputFd(-1);
    logger.Level = savedLevel_;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string text() {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof(buf))) > 0) text_.append(buf, static_cast<size_t>(n));
    return text_;
  }
  // The messages without their date/time header.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      std::string line = all.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      out.push_back(line.size() > 20 ? line.substr(20) : line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  LogLevel savedLevel_;
  std::string text_;
};

// Sets (or unsets, with nullopt) environment variables, restoring them afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = ::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A TCP socket listening on 127.0.0.1 at a free port (stored in `port`), or -1.
inline int listenOnLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace testsupport
