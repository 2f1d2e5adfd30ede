#pragma once
// The code one capture runs through, brought back towards the core after an idle spell.
//
// At a few captures a second that code has left the caches between two captures, and the
// processor fetches it one miss after another as the capture runs: after 100 ms idle, reading
// and mapping a capture take four times as long as with its code warm and its own data cold
// (bench/normalise_bench.cpp, BM_IdleCapture; bench/NOTES.md).
// The layer's link lays the functions a capture executes out side by side and keeps a table
// of the cache lines it executes there (packaging/hot_text.ld); asking for all of them at
// once when a capture arrives lets the misses overlap. A build linked without that table
// warms only the C library's entry points (below).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

// The code lines to fetch, as runs of consecutive lines: each word holds a run's start as an
// offset from `base` in its low 24 bits and its length less one in the high 8. A capture's
// 2,600 lines make some 770 runs; a word per line made the table 165 lines of its own to read.
struct HotCodeLines {
  static constexpr uint32_t kOffsetBits = 24;
  static constexpr uint32_t kOffsetMask = (1u << kOffsetBits) - 1;
  static constexpr size_t kLine = 64;
  const char* base = nullptr;
  const uint32_t* begin = nullptr;
  const uint32_t* end = nullptr;
  size_t words() const {
    return base != nullptr && begin != nullptr && end > begin ? static_cast<size_t>(end - begin) : 0;
  }
  // A run's word; `lines` from 1 to 256.
  static constexpr uint32_t run(uint32_t offset, uint32_t lines) {
    return ((lines - 1) << kOffsetBits) | (offset & kOffsetMask);
  }
  static constexpr uint32_t runOffset(uint32_t word) { return word & kOffsetMask; }
  static constexpr uint32_t runLines(uint32_t word) { return (word >> kOffsetBits) + 1; }
};
// The link's table; empty where the link made none.
HotCodeLines linkedHotCodeLines();

// The first code lines of the C library's functions a capture calls (copies, the allocator,
// the socket calls, locks, the clock). The C library is loaded at run time, its layout is not
// ours, so its entry points are looked up by name once; a name it lacks is left out.
std::vector<const char*> sharedLibraryEntryLines(std::span<const char* const> names);
std::span<const char* const> captureLibraryFunctions();

// Prefetches a table's lines, at most once per idle spell: a burst of captures pays once.
class HotCodeWarmer {
 public:
  // Below this gap since the last capture the code is still near the core.
  static constexpr std::chrono::milliseconds kIdleGap{2};

  // Each of `entryLines` (line-aligned addresses) is fetched with kEntryLines lines after it.
  static constexpr int kEntryLines = 4;
  explicit HotCodeWarmer(HotCodeLines lines, std::vector<const char*> entryLines = {})
      : lines_(lines), entryLines_(std::move(entryLines)) {}
  // Called as a capture arrives, from any thread; true when it prefetched.
  bool warmAfterIdle(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  const HotCodeLines lines_;
  const std::vector<const char*> entryLines_;
  std::atomic<int64_t> lastNs_{INT64_MIN / 2};
};

// The process's warmer over the link's table.
bool warmHotCodeAfterIdle();
