#include "log_server/telemetry/stats.h"

#include <fmt/format.h>

ExtensionStats extensionStats;

void clearStats() {
#define TW_STATS_RESET(field, key) resetStats(extensionStats.field);
  TW_STATS_FIELDS(TW_STATS_RESET)
#undef TW_STATS_RESET
}

StatsSnapshot snapshotStats(const ExtensionStats& stats) {
  StatsSnapshot s;
#define TW_STATS_LOAD(field, key) s.field = stats.field.load(std::memory_order_relaxed);
  TW_STATS_FIELDS(TW_STATS_LOAD)
#undef TW_STATS_LOAD
  return s;
}

std::string statsToJson(const StatsSnapshot& s) {
  std::string out;
  out.reserve(1600);
  out.push_back('{');
  bool first = true;
#define TW_STATS_WRITE(field, key) \
  if (!first) out.push_back(',');  \
  first = false;                   \
  fmt::format_to(std::back_inserter(out), "\"{}\":{}", key, s.field);
  TW_STATS_FIELDS(TW_STATS_WRITE)
#undef TW_STATS_WRITE
  out.push_back('}');
  return out;
}
