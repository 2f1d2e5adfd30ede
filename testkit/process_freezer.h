#pragma once
// Freezes and thaws one process with all its threads, as Lambda freezes an execution
// environment between invocations: the cgroup v1 freezer, cgroup v2's cgroup.freeze where only
// v2 exists, else SIGSTOP/SIGCONT. Says which one it uses. Thawed and its cgroup removed when
// the object goes. Safe from any thread.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "testkit/cgroup.h"

namespace testkit {

enum class FreezeMethod { kCgroupV1, kCgroupV2, kSignal };

class ProcessFreezer {
 public:
  // Picks the method for `pid`. TW_TEST_FREEZER=signal in the test's environment forces the
  // signal method (to try the fallback on a machine with cgroups).
  explicit ProcessFreezer(pid_t pid);
  ~ProcessFreezer();
  ProcessFreezer(const ProcessFreezer&) = delete;
  ProcessFreezer& operator=(const ProcessFreezer&) = delete;

  // Returns once every thread is stopped (the cgroup reports FROZEN).
  Status freeze();
  Status thaw();
  bool frozen() const;

  FreezeMethod method() const { return method_; }
  // "cgroup v1 freezer", "cgroup v2 cgroup.freeze" or "SIGSTOP/SIGCONT", and for the signal
  // method why no cgroup was used.
  std::string description() const;

 private:
  pid_t pid_;
  FreezeMethod method_ = FreezeMethod::kSignal;
  std::string whyNoCgroup_;
  std::unique_ptr<Cgroup> group_;
  mutable std::mutex mu_;
  bool frozen_ = false;
};

}  // namespace testkit
