#pragma once
// CPU time of another process as /proc/PID/stat counts it (utime + stime, in clock ticks).

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

// utime + stime of `pid`, in microseconds (the kernel's tick resolution, usually 10 ms); -1
// when the process is gone.
inline long long processCpuMicros(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1000000 / sysconf(_SC_CLK_TCK);
}

// Minor page faults of `pid` so far (a fault costs microseconds in a VM; memory given back
// between captures comes back as faults on the next one); -1 when the process is gone.
inline long long processMinorFaults(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 10 && rest >> field; ++i)
    if (i == 10) return std::stoll(field);
  return -1;
}

// One field of /proc/PID/task/*/schedstat (0: run time in nanoseconds, 1: time runnable but
// waiting for a CPU, 2: times scheduled in) for each live thread of `pid`, by thread id; empty
// when the process is gone.
inline std::map<std::string, long long> threadSchedstat(pid_t pid, int field) {
  std::map<std::string, long long> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    long long v = 0;
    for (int i = 0; i <= field && f >> v; ++i) {
    }
    if (f) out[e->d_name] = v;
  }
  ::closedir(d);
  return out;
}

// The sum of that field over every live thread of `pid`; -1 when the process is gone.
inline long long sumSchedstat(pid_t pid, int field) {
  const auto threads = threadSchedstat(pid, field);
  if (threads.empty()) return -1;
  long long sum = 0;
  for (const auto& [tid, v] : threads) sum += v;
  return sum;
}

// Run time of every live thread of `pid`, in nanoseconds: exact where the tick count is 10 ms
// coarse. -1 when the process is gone.
inline long long processCpuNanos(pid_t pid) {
  return sumSchedstat(pid, 0);
}

// How often the threads of `pid` were put on a CPU: each wake-up (and each return after being
// preempted) counts one, so it counts the hand-offs between threads. -1 when the process is gone.
inline long long processTimeslices(pid_t pid) {
  return sumSchedstat(pid, 2);
}
