#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, the fuzz preset's flags) and, for each target:
#  1. the regression step: runs every committed input under tests/fuzz/corpus/<target>/ once
#     (the seeds and every crash input ever found, kept there after its fix);
#  2. fuzzes it for a bounded time, starting from a copy of those inputs.
# Usage: tests/fuzz/run_fuzz.sh [seconds-per-target]   (0: the regression step only)
# TW_FUZZ_BUILD_DIR: the build directory (default build/fuzz). TW_JOBS: build jobs.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=${TW_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${TW_JOBS:-$(nproc)}
if [ ! -f "$build/build.ninja" ]; then
  # The fuzz preset's cache variables, in whichever directory was asked for.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_CXX_FLAGS=-O1 -g -fsanitize=address,undefined,fuzzer-no-link" \
    -DTW_BUILD_TESTS=OFF -DTW_BUILD_FUZZ=ON >/dev/null
fi
targets=()
for src in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" --target "${targets[@]}" -- -j"$jobs"

# A finding stops the target at once; the report names the input it left behind.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
dict=tests/fuzz/json.dict
status=0
for target in "${targets[@]}"; do
  bin=$build/bin/$target
  name=${target%_fuzz}
  seeds=tests/fuzz/corpus/$name
  opts=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=0 -artifact_prefix="$build/${name}-")
  # The configuration target's input is NUL-separated values, not JSON.
  [ "$name" != config ] && [ -f "$dict" ] && opts+=(-dict="$dict")
  log=$build/${name}.log
  if [ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ]; then
    if ! "$bin" "${opts[@]}" "$seeds"/* >"$log" 2>&1; then
      echo "fuzz: $name FAILED on a committed input (see $log)"; tail -30 "$log"; status=1; continue
    fi
    echo "fuzz: $name: $(ls -A "$seeds" | wc -l) committed inputs pass"
  fi
  [ "$seconds" -gt 0 ] || continue
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" "${opts[@]}" -max_total_time="$seconds" "$work" >"$log" 2>&1; then
    echo "fuzz: $name FAILED (see $log; the input is $build/${name}-*)"; tail -40 "$log"; status=1
  else
    echo "fuzz: $name: $(grep -Eo 'cov: [0-9]+' "$log" | tail -1), $(grep -Eo '^#[0-9]+' "$log" | tail -1 | tr -d '#') runs"
  fi
  rm -rf "$work"
done
exit $status
