#pragma once
// CPU time of another process as /proc/PID/stat counts it (utime + stime, in clock ticks).

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Fields 3 to `last` of /proc/PID/stat (field 3 first: the state), as numbers where they are;
// empty when the process is gone.
inline std::vector<long long> processStatFields(pid_t pid, int last) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::vector<long long> out;
  std::string field;
  for (int i = 3; i <= last && rest >> field; ++i) out.push_back(std::atoll(field.c_str()));
  return out;
}

// utime + stime of `pid`, in microseconds (the kernel's tick resolution, usually 10 ms); -1
// when the process is gone.
inline long long processCpuMicros(pid_t pid) {
  const std::vector<long long> f = processStatFields(pid, 15);
  if (f.size() < 13) return -1;
  return (f[11] + f[12]) * 1000000 / sysconf(_SC_CLK_TCK);  // fields 14 and 15
}

// Minor page faults of `pid` so far (a fault costs microseconds in a VM; memory given back
// between captures comes back as faults on the next one); -1 when the process is gone.
inline long long processMinorFaults(pid_t pid) {
  const std::vector<long long> f = processStatFields(pid, 10);
  return f.size() < 8 ? -1 : f[7];  // field 10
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
