#include "platform/hot_code.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs from a base that maps nothing: prefetching them must not fault.
const std::array<uint32_t, 3> kRuns{HotCodeLines::run(0, 1), HotCodeLines::run(64, 3),
                                    HotCodeLines::run(4096, 256)};
const char* const kNowhere = reinterpret_cast<const char*>(uintptr_t{64});

TEST(HotCodeWarmer, WarmsOncePerIdleSpell) {
  HotCodeWarmer warmer({kNowhere, kRuns.data(), kRuns.data() + kRuns.size()});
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
  HotCodeWarmer reversed({kNowhere, kRuns.data() + 1, kRuns.data()});
  EXPECT_FALSE(reversed.warmAfterIdle());
  HotCodeWarmer noBase({nullptr, kRuns.data(), kRuns.data() + kRuns.size()});
  EXPECT_FALSE(noBase.warmAfterIdle());
  // Entry lines alone are something to warm, beside a table that is not one.
  HotCodeWarmer entriesOnly({kNowhere, kRuns.data() + 1, kRuns.data()}, {kNowhere});
  EXPECT_TRUE(entriesOnly.warmAfterIdle());
}

// Every name on the list is a function of this C library: a misspelt or missing one would
// silently leave its code cold.
TEST(SharedLibraryEntryLines, EveryCaptureFunctionResolves) {
  for (const char* name : captureLibraryFunctions()) {
    const std::vector<const char*> lines = sharedLibraryEntryLines(std::span(&name, 1));
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lines[0]) % HotCodeLines::kLine, 0u) << name;
  }
  const char* const unknown[] = {"tw_no_such_function", "memcpy", "memcpy"};
  EXPECT_EQ(sharedLibraryEntryLines(unknown).size(), 1u);
}

}  // namespace
