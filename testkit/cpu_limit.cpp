#include "testkit/cpu_limit.h"

#include <fmt/format.h>

namespace testkit {

Result<std::unique_ptr<CpuLimit>> CpuLimit::apply(pid_t pid, double share) {
  constexpr long kPeriodUs = 100000;
  long quotaUs = static_cast<long>(share * kPeriodUs);
  if (quotaUs < 1000) quotaUs = 1000;  // the kernel's smallest quota
  auto group = Cgroup::make("cpu", "cpu");
  if (!group.ok()) return group.error();
  Cgroup& g = *group.value();
  Status set = g.v2() ? g.write("cpu.max", fmt::format("{} {}", quotaUs, kPeriodUs))
                      : g.write("cpu.cfs_period_us", std::to_string(kPeriodUs));
  if (set.ok() && !g.v2()) set = g.write("cpu.cfs_quota_us", std::to_string(quotaUs));
  if (!set.ok()) return set.error();
  if (Status s = g.addProcess(pid); !s.ok()) return s.error();
  std::string what = fmt::format("{} us of every {} us ({:.0f} % of one core, cgroup {})", quotaUs, kPeriodUs,
                                 100.0 * static_cast<double>(quotaUs) / kPeriodUs, g.v2() ? "v2" : "v1");
  return std::unique_ptr<CpuLimit>(new CpuLimit(std::move(group).value(), std::move(what)));
}

}  // namespace testkit
