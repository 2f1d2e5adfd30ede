#!/usr/bin/env bash
# Runs the benchmarks on the release build and writes bench/RESULTS.md: every figure
# beside the floor it is measured against, measured in the same run.
# Usage: bench/run_bench.sh [--quick]
set -uo pipefail
cd "$(dirname "$0")/.."
BIN=${TW_BENCH_BIN:-build/release/bin}
EXT=${TW_BENCH_EXTENSION:-$BIN/TarnwickLogServer}
RUNS=100
[ "${1:-}" = "--quick" ] && RUNS=20
out=bench/RESULTS.md
rows=()
row() { rows+=("| $1 | $2 | $3 | $4 | $5 |"); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
get() { sed -n "s/^$1 //p" "$2" | head -1; }

# Cold start and idle memory: the extension and the floor program, alternating.
tmp=$(mktemp -d)
"$BIN/coldstart_tool" "$RUNS" "$EXT" >"$tmp/ext.txt" || echo "cold start (extension) failed" >&2
"$BIN/coldstart_tool" "$RUNS" "$BIN/floor_extension" >"$tmp/floor.txt" || echo "cold start (floor) failed" >&2
em=$(get cold_start_median_ms "$tmp/ext.txt"); fm=$(get cold_start_median_ms "$tmp/floor.txt")
ep=$(get cold_start_p90_ms "$tmp/ext.txt"); fp=$(get cold_start_p90_ms "$tmp/floor.txt")
er=$(get idle_rss_kib "$tmp/ext.txt"); fr=$(get idle_rss_kib "$tmp/floor.txt")
row "cold start, median (ms)" "$em" "$fm" "$(ratio "$em" "$fm")" "<= 5 ms and <= 1.5x floor"
row "cold start, p90 (ms)" "$ep" "$fp" "$(ratio "$ep" "$fp")" ""
row "idle resident memory (KiB)" "$er" "$fr" "$(ratio "$er" "$fr")" "<= 6144 KiB"

# End-to-end delivery figures, where the load tool exists.
if [ -x "$BIN/delivery_tool" ]; then
  "$BIN/delivery_tool" --extension "$EXT" --report "$tmp/delivery.txt" >"$tmp/delivery.log" 2>&1 || true
  while IFS='|' read -r name value floor target; do
    [ -n "$name" ] && row "$name" "$value" "$floor" "$(ratio "$value" "$floor")" "$target"
  done < <(cat "$tmp/delivery.txt" 2>/dev/null)
fi

# Layer sizes.
for z in dist/tarnwick-log-server-*.zip; do
  [ -f "$z" ] || continue
  kib=$(( $(stat -c %s "$z") / 1024 ))
  row "layer zip $(basename "$z") (KiB)" "$kib" "" "" "<= 4096 KiB"
done

# Stage micro-benchmarks (Google Benchmark), printed below the table.
micro=""
for b in "$BIN"/*_bench; do
  [ -x "$b" ] || continue
  micro+=$'\n'"### $(basename "$b")"$'\n\n```\n'"$("$b" --benchmark_min_time=0.2 2>/dev/null | grep -vE '^(Run on|CPU Caches|  L[123]|Load Average|\*\*\*)')"$'\n```\n'
done

{
  echo "# Benchmark results"
  echo
  echo "- machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -m), $(. /etc/os-release; echo "$PRETTY_NAME")"
  echo "- date: $(date -u +%Y-%m-%dT%H:%MZ)"
  echo "- commit: $(git rev-parse --short HEAD 2>/dev/null)"
  echo "- extension: $EXT"
  echo
  echo "| figure | measured | floor | ratio | target |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo "$micro"
} >"$out"
cat "$out"
rm -rf "$tmp"
