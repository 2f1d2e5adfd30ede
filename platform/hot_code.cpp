#include "platform/hot_code.h"

// Defined by packaging/hot_text.ld around the table; absent (null) in other links.
extern "C" {
extern const char tw_hot_text_begin[] __attribute__((weak));
extern const uint32_t tw_hot_lines_begin[] __attribute__((weak));
extern const uint32_t tw_hot_lines_end[] __attribute__((weak));
}

HotCodeLines linkedHotCodeLines() {
  return {tw_hot_text_begin, tw_hot_lines_begin, tw_hot_lines_end};
}

bool HotCodeWarmer::warmAfterIdle(std::chrono::steady_clock::time_point now) {
  if (lines_.words() == 0) return false;
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t last = lastNs_.exchange(at, std::memory_order_relaxed);
  if (at - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleGap).count()) return false;
  // Into the level-2 cache, which instruction fetches read from. Prefetches do not wait for
  // one another, and one of an address that maps nothing is dropped.
  for (const uint32_t* w = lines_.begin; w != lines_.end; ++w) {
    const char* line = lines_.base + HotCodeLines::runOffset(*w);
    for (uint32_t n = HotCodeLines::runLines(*w); n > 0; --n, line += HotCodeLines::kLine)
      __builtin_prefetch(line, 0, 2);
  }
  return true;
}

bool warmHotCodeAfterIdle() {
  static HotCodeWarmer warmer(linkedHotCodeLines());
  return warmer.warmAfterIdle();
}
