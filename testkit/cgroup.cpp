#include "testkit/cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/socket.h"

namespace testkit {
namespace {

constexpr const char* kRoot = "/sys/fs/cgroup";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status writeFile(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  if (!f) return Error("open " + path + ": " + errnoText(errno));
  f << value;
  f.flush();
  if (!f) return Error("write " + path + ": " + errnoText(errno));
  return Status::Ok();
}

}  // namespace

std::string unifiedOnlyRoot() {
  // On a pure v2 machine the root of /sys/fs/cgroup holds cgroup.controllers itself.
  return exists(std::string(kRoot) + "/cgroup.controllers") ? kRoot : "";
}

Result<std::unique_ptr<Cgroup>> Cgroup::make(const std::string& controller, const std::string& label) {
  static std::atomic<int> serial{0};
  std::string name = "tw-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  std::string v1 = std::string(kRoot) + "/" + controller;
  std::string parent;
  bool v2 = false;
  if (exists(v1 + "/tasks")) {
    parent = v1;
  } else if (std::string root = unifiedOnlyRoot(); !root.empty()) {
    parent = root;
    v2 = true;
    // The freezer needs no controller in v2 (cgroup.freeze is in every group); cpu does.
    if (controller != "freezer") {
      if (Status s = writeFile(root + "/cgroup.subtree_control", "+" + controller); !s.ok()) return s.error();
    }
  } else {
    return Error("no cgroup hierarchy for " + controller + " under " + kRoot);
  }
  std::string path = parent + "/" + name;
  if (::mkdir(path.c_str(), 0755) != 0) return Error("mkdir " + path + ": " + errnoText(errno));
  return std::unique_ptr<Cgroup>(new Cgroup(path, parent, v2));
}

Cgroup::~Cgroup() {
  // Processes back to the parent, then the directory goes. A process still exiting keeps the
  // group busy for a moment: try again briefly.
  if (v2_) {
    (void)writeFile(path_ + "/cgroup.freeze", "0");
  } else if (exists(path_ + "/freezer.state")) {
    (void)writeFile(path_ + "/freezer.state", "THAWED");
  }
  for (int i = 0; i < 200; ++i) {
    if (auto procs = read("cgroup.procs"); procs.ok()) {
      std::istringstream in(procs.value());
      std::string pid;
      while (in >> pid) (void)writeFile(parent_ + "/cgroup.procs", pid);
    }
    if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status Cgroup::addProcess(pid_t pid) {
  return writeFile(path_ + "/cgroup.procs", std::to_string(pid));
}

Status Cgroup::write(const std::string& file, const std::string& value) {
  return writeFile(path_ + "/" + file, value);
}

Result<std::string> Cgroup::read(const std::string& file) const {
  std::ifstream f(path_ + "/" + file);
  if (!f) return Error("open " + path_ + "/" + file + ": " + errnoText(errno));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace testkit
