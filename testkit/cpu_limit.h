#pragma once
// Limits one process to a share of one core, as Lambda does for a small function (128 MB gets
// about 8 %): cgroup v1 cpu.cfs_quota_us/cpu.cfs_period_us, or v2 cpu.max. The limit and
// its cgroup go with the object. Not thread-safe.

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/error.h"
#include "testkit/cgroup.h"

namespace testkit {

class CpuLimit {
 public:
  // `share` of one core (0.08 for 8 %), over a 100 ms period. The error says why the limit
  // cannot be set; the caller says so in its output and runs unlimited.
  static Result<std::unique_ptr<CpuLimit>> apply(pid_t pid, double share);

  std::string description() const { return description_; }

 private:
  explicit CpuLimit(std::unique_ptr<Cgroup> group, std::string description)
      : group_(std::move(group)), description_(std::move(description)) {}
  std::unique_ptr<Cgroup> group_;
  std::string description_;
};

}  // namespace testkit
