#pragma once
// Real third-party servers the tests start on loopback (tinyproxy, nghttpd), certificates
// generated for them, temporary directories and free ports. Each object owns what it started.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// A directory removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago (bound, then released).
int freeTcpPort();

// A self-signed certificate for 127.0.0.1, ::1 and localhost, written with the openssl CLI.
struct TestCertificate {
  std::string certFile;
  std::string keyFile;
};
std::optional<TestCertificate> makeSelfSignedCertificate(const TempDir& dir);

// A program run in its own process group with the given arguments (environment inherited),
// its output collected. Stopped (SIGTERM, then SIGKILL) when the object goes away.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> argv);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool started() const { return pid_ > 0; }
  std::string output() const;
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  void stop();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForTcpPort(int port, std::chrono::milliseconds timeout);

// tinyproxy on 127.0.0.1:port(); requests for hosts under `upstreamDomain` (for example
// ".test") go to the HTTP proxy `upstream` ("127.0.0.1:PORT") instead of being resolved.
class Tinyproxy {
 public:
  Tinyproxy(const TempDir& dir, const std::string& upstreamDomain = "", const std::string& upstream = "");
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return daemon_ ? daemon_->output() : std::string(); }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Daemon> daemon_;
};

// nghttpd (HTTP/2 over TLS only) on 127.0.0.1:port(), verbose: it prints every frame.
class Nghttpd {
 public:
  Nghttpd(const TempDir& dir, const TestCertificate& cert);
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string output() const { return daemon_ ? daemon_->output() : std::string(); }
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return daemon_ && daemon_->waitForOutput(text, timeout);
  }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace testkit
