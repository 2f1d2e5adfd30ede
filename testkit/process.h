#pragma once
// Runs the real extension binary as a child process with a chosen environment and
// collects its standard output. The child is killed when the object goes away.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class ChildProcess {
 public:
  // Starts `path` with exactly `env` as its environment (nothing inherited).
  ChildProcess(const std::string& path, const std::map<std::string, std::string>& env);
  // Starts argv[0] with the arguments that follow it.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Exit status once the child has ended (-signal when killed), or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything the child wrote so far (stdout and stderr).
  std::string output() const;
  // Waits until the output contains `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  pid_t pid() const { return pid_; }
  void kill(int sig);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;
  std::optional<int> status_;
};

// The command that starts the extension under test: `built` (this build's binary) unless
// TW_E2E_EXTENSION names another build of it (the binary from a layer zip, say), run through
// TW_E2E_EMULATOR (qemu-aarch64 for the arm64 binary, say) when that is set. This is how the
// end-to-end suite runs against the shipped binaries of both architectures.
std::vector<std::string> extensionCommand(const std::string& built);

}  // namespace testkit
