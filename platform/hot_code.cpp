#include "platform/hot_code.h"

#include <dlfcn.h>

#include <algorithm>

// Defined by packaging/hot_text.ld around the table; absent (null) in other links.
extern "C" {
extern const char tw_hot_text_begin[] __attribute__((weak));
extern const uint32_t tw_hot_lines_begin[] __attribute__((weak));
extern const uint32_t tw_hot_lines_end[] __attribute__((weak));
}

HotCodeLines linkedHotCodeLines() {
  return {tw_hot_text_begin, tw_hot_lines_begin, tw_hot_lines_end};
}

std::vector<const char*> sharedLibraryEntryLines(std::span<const char* const> names) {
  std::vector<const char*> lines;
  for (const char* name : names) {
    // An indirect function (memcpy, strlen) resolves to the variant this processor runs.
    if (const void* at = ::dlsym(RTLD_DEFAULT, name))
      lines.push_back(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(at) &
                                                    ~uintptr_t{HotCodeLines::kLine - 1}));
  }
  // memcpy and memmove, for one, are often the same code.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

std::span<const char* const> captureLibraryFunctions() {
  // What a capture read, mapped and sent over HTTP calls in the C library (callgrind of the
  // listener's thread; bench/NOTES.md), the functions behind them aside, which have no name
  // to look up.
  // clang-format off
  static constexpr const char* kNames[] = {
      "memcpy", "memmove", "memset", "memcmp", "memchr", "strlen", "strchr", "strcspn", "strdup",
      "strtoul", "strtol", "malloc", "free", "realloc", "calloc",
      "pthread_mutex_lock", "pthread_mutex_unlock", "pthread_mutex_trylock", "pthread_cond_broadcast",
      "clock_gettime", "poll", "recv", "send", "epoll_wait"};
  // clang-format on
  return kNames;
}

bool HotCodeWarmer::warmAfterIdle(std::chrono::steady_clock::time_point now) {
  if (lines_.words() == 0 && entryLines_.empty()) return false;
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t last = lastNs_.exchange(at, std::memory_order_relaxed);
  if (at - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleGap).count()) return false;
  // Into the level-2 cache, which instruction fetches read from. Prefetches do not wait for
  // one another, and one of an address that maps nothing is dropped.
  const uint32_t* const end = lines_.begin + lines_.words();
  for (const uint32_t* w = lines_.begin; w != end; ++w) {
    const char* line = lines_.base + HotCodeLines::runOffset(*w);
    for (uint32_t n = HotCodeLines::runLines(*w); n > 0; --n, line += HotCodeLines::kLine)
      __builtin_prefetch(line, 0, 2);
  }
  for (const char* entry : entryLines_) {
    for (int n = 0; n < kEntryLines; ++n) __builtin_prefetch(entry + n * HotCodeLines::kLine, 0, 2);
  }
  return true;
}

bool warmHotCodeAfterIdle() {
  static HotCodeWarmer warmer(linkedHotCodeLines(), sharedLibraryEntryLines(captureLibraryFunctions()));
  return warmer.warmAfterIdle();
}
