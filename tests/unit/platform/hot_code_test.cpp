#include "platform/hot_code.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Addresses that map nothing: prefetching them must not fault.
const std::array<uint32_t, 2> kLines{0u, 64u};

TEST(HotCodeWarmer, WarmsOncePerIdleSpell) {
  HotCodeWarmer warmer({kLines.data(), kLines.data() + kLines.size()});
  const Clock::time_point t0 = Clock::now();
  struct Step {
    milliseconds at;
    bool warms;
  };
  // A burst warms once, at its first capture; a gap of kIdleGap (2 ms) or more since the
  // last capture warms again.
  const Step steps[] = {{milliseconds(0), true},   {milliseconds(1), false},  {milliseconds(2), false},
                        {milliseconds(3), false},  {milliseconds(5), true},   {milliseconds(6), false},
                        {milliseconds(100), true}, {milliseconds(100), false}};
  for (const Step& s : steps) EXPECT_EQ(warmer.warmAfterIdle(t0 + s.at), s.warms) << s.at.count() << " ms";
}

TEST(HotCodeWarmer, NothingToWarmWithoutLines) {
  HotCodeWarmer empty({});
  EXPECT_FALSE(empty.warmAfterIdle());
  HotCodeWarmer reversed({kLines.data() + 1, kLines.data()});
  EXPECT_FALSE(reversed.warmAfterIdle());
}

}  // namespace
