#include "testkit/local_daemons.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testkit/agent_sender.h"

namespace testkit {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tw-test-XXXXXX").string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

int freeTcpPort() {
  return freeLoopbackPort(SOCK_STREAM);
}

bool waitForTcpPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<TestCertificate> makeSelfSignedCertificate(const TempDir& dir) {
  TestCertificate c{dir.file("cert.pem"), dir.file("key.pem")};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"
      " -keyout '" +
      c.keyFile + "' -out '" + c.certFile + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return c;
}

Daemon::Daemon(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  outFd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outFd_, buf, sizeof(buf))) > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
    }
  });
}

Daemon::~Daemon() {
  stop();
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) ::close(outFd_);
}

void Daemon::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Daemon::output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

bool Daemon::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return output().find(text) != std::string::npos;
}

Tinyproxy::Tinyproxy(const TempDir& dir, const std::string& upstreamDomain, const std::string& upstream) {
  port_ = freeTcpPort();
  std::string conf = dir.file("tinyproxy.conf");
  {
    std::ofstream f(conf);
    f << "Port " << port_
      << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 20\n";
    if (!upstream.empty()) f << "Upstream http " << upstream << " \"" << upstreamDomain << "\"\n";
  }
  daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
  ready_ = daemon_->started() && waitForTcpPort(port_, std::chrono::seconds(5));
}

Nghttpd::Nghttpd(const TempDir& dir, const TestCertificate& cert) {
  port_ = freeTcpPort();
  std::filesystem::create_directories(dir.file("htdocs"));
  daemon_ = std::make_unique<Daemon>(std::vector<std::string>{
      "nghttpd", "-v", "-d", dir.file("htdocs"), std::to_string(port_), cert.keyFile, cert.certFile});
  ready_ = daemon_->started() && waitForTcpPort(port_, std::chrono::seconds(5));
}

}  // namespace testkit
