#pragma once
// A small function's CPU share for the benchmarks: a cgroup v1 cpu group
// (/sys/fs/cgroup/cpu/<name>) with cfs_quota_us / cfs_period_us = the share. Processes moved in
// get at most that much of one core per period. Removed (its processes moved back to the root
// group first) when the object goes away. Needs root and the v1 cpu controller; ok() says
// whether it was made.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace bench {

class CpuLimit {
 public:
  CpuLimit(const std::string& name, long quotaUs, long periodUs = 100000)
      : dir_("/sys/fs/cgroup/cpu/" + name) {
    if (::mkdir(dir_.c_str(), 0755) != 0) return;
    ok_ = write("cpu.cfs_period_us", std::to_string(periodUs)) &&
          write("cpu.cfs_quota_us", std::to_string(quotaUs));
  }
  ~CpuLimit() {
    std::ifstream tasks(dir_ + "/cgroup.procs");
    std::string pid;
    while (std::getline(tasks, pid)) writeTo("/sys/fs/cgroup/cpu/cgroup.procs", pid);
    ::rmdir(dir_.c_str());
  }
  CpuLimit(const CpuLimit&) = delete;
  CpuLimit& operator=(const CpuLimit&) = delete;

  bool ok() const { return ok_; }
  // The group's list of processes: a process that writes its own pid here enters the group
  // (a shell that then execs the program to be limited, say).
  std::string procsFile() const { return dir_ + "/cgroup.procs"; }
  // Moves the process with all its threads into the group.
  bool add(pid_t pid) { return ok_ && write("cgroup.procs", std::to_string(pid)); }

 private:
  bool write(const std::string& file, const std::string& value) { return writeTo(dir_ + "/" + file, value); }
  static bool writeTo(const std::string& path, const std::string& value) {
    std::ofstream f(path);
    f << value << '\n';
    f.flush();
    return static_cast<bool>(f);
  }

  std::string dir_;
  bool ok_ = false;
};

}  // namespace bench
