#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each for a bounded time on its committed
# seed corpus. Usage: tests/fuzz/run_fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
[ -f build/fuzz/build.ninja ] || cmake --preset fuzz >/dev/null
cmake --build build/fuzz -- -j"$(nproc)"
status=0
for bin in build/fuzz/bin/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  seeds=tests/fuzz/corpus/$name
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="build/fuzz/${name}-" "$work" >"build/fuzz/${name}.log" 2>&1; then
    echo "fuzz: $name FAILED (see build/fuzz/${name}.log)"; tail -30 "build/fuzz/${name}.log"; status=1
  fi
  rm -rf "$work"
done
exit $status
