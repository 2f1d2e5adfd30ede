#!/usr/bin/env bash
# Runs the benchmarks on the release build and writes bench/RESULTS.md: every figure
# beside the floor it is measured against, measured in the same run.
# Usage: bench/run_bench.sh [--quick]
#
# Cold start and memory are taken from the layer's static binary when it has been built
# (build/layer-x86_64, what users run; its floor is then linked the same way), else from the
# release build; TW_BENCH_EXTENSION / TW_BENCH_FLOOR name others.
set -uo pipefail
cd "$(dirname "$0")/.."
# The tools find the sample captures here whatever path the compiler recorded for them.
export TW_FIXTURE_DIR=${TW_FIXTURE_DIR:-$PWD/testkit/fixtures}
BIN=${TW_BENCH_BIN:-build/release/bin}
LAYER=build/layer-x86_64/bin
FLOORS=$BIN  # the per-capture floors (floor_curl, floor_socket)
if [ -z "${TW_BENCH_EXTENSION:-}" ] && [ -x "$LAYER/TarnwickLogServer" ]; then
  cmake --build build/layer-x86_64 --target TarnwickLogServer floor_extension floor_curl floor_socket \
    >/dev/null 2>&1 || echo "warning: could not rebuild the layer binary; using what is there" >&2
  EXT=$LAYER/TarnwickLogServer
  FLOOR=${TW_BENCH_FLOOR:-$LAYER/floor_extension}
  [ -x "$LAYER/floor_curl" ] && [ -x "$LAYER/floor_socket" ] && FLOORS=$LAYER
  kind="the layer's static binary ($EXT), floors linked the same way"
else
  EXT=${TW_BENCH_EXTENSION:-$BIN/TarnwickLogServer}
  FLOOR=${TW_BENCH_FLOOR:-$BIN/floor_extension}
  kind="$EXT (floor: $FLOOR)"
fi
[ -x "$FLOOR" ] || FLOOR=$BIN/floor_extension
RUNS=100
kgz=$(sed -n 's/^inline constexpr int kGzipLevel = \([0-9]*\);/\1/p' platform/gzip.h)
SECONDS_PER_PHASE=10
CAPTURES=64
if [ "${1:-}" = "--quick" ]; then RUNS=20; SECONDS_PER_PHASE=3; CAPTURES=32; fi
out=bench/RESULTS.md
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=()
row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b > 0) printf "%.2f", a / b; else print "n/a" }'; }
get() { sed -n "s/^$1 //p" "$2" | head -1; }
mib() { awk -v k="$1" 'BEGIN { if (k != "") printf "%.1f", k / 1024; }'; }
verdict() { awk -v ok="$1" 'BEGIN { print ok ? "holds" : "**misses**" }'; }

# Cold start and idle memory (no controller configured): the extension and the floor program.
"$BIN/coldstart_tool" "$RUNS" "$EXT" >"$tmp/ext.txt" || echo "cold start (extension) failed" >&2
"$BIN/coldstart_tool" "$RUNS" "$FLOOR" >"$tmp/floor.txt" || echo "cold start (floor) failed" >&2
em=$(get cold_start_median_ms "$tmp/ext.txt"); fm=$(get cold_start_median_ms "$tmp/floor.txt")
ep=$(get cold_start_p90_ms "$tmp/ext.txt"); fp=$(get cold_start_p90_ms "$tmp/floor.txt")
er=$(get idle_rss_kib "$tmp/ext.txt"); fr=$(get idle_rss_kib "$tmp/floor.txt")
r=$(ratio "$em" "$fm")
row "cold start, median" "$em ms" "$fm ms" "$r" "<= 5 ms and <= 1.5x" \
  "$(verdict "$(awk -v m="$em" -v r="$r" 'BEGIN { print (m <= 5 && r <= 1.5) }')")"
row "cold start, p90" "$ep ms" "$fp ms" "$(ratio "$ep" "$fp")" "" ""
row "resident memory, idle, no controller" "$(mib "$er") MiB" "$(mib "$fr") MiB" "$(ratio "$er" "$fr")" \
  "<= 6 MiB" "$(verdict "$(awk -v k="$er" 'BEGIN { print (k <= 6144) }')")"
# With a controller configured and credentials set, start-up looks its layer up through the
# control plane (the stand-in over TLS, 30 ms a round trip); against the cold start without one.
"$BIN/coldstart_tool" "$RUNS" "$EXT" --control-plane-rtt 30 >"$tmp/ext_cp.txt" ||
  echo "cold start (controller, control plane) failed" >&2
# Against runs without a controller that alternate with these in the same tool, whose stand-ins
# would otherwise weigh on this figure only.
cm=$(get cold_start_median_ms "$tmp/ext_cp.txt"); cp90=$(get cold_start_p90_ms "$tmp/ext_cp.txt")
bm=$(get cold_start_baseline_median_ms "$tmp/ext_cp.txt")
r=$(ratio "$cm" "$bm")
row "cold start, controller configured, control plane over TLS at 30 ms, median (p90)" "$cm ms ($cp90)" \
  "$bm ms (no controller, same runs)" "$r" "<= 1.2x" \
  "$(verdict "$(awk -v r="$r" 'BEGIN { print (r != "n/a" && r <= 1.2) }')")"

# End to end on the real process: idle with a controller, 1,000 captures/s, and the highest
# UDP and TCP rates that lose nothing over a whole phase.
"$BIN/delivery_tool" --extension "$EXT" --seconds "$SECONDS_PER_PHASE" --report "$tmp/delivery.txt" \
  >"$tmp/delivery.log" 2>&1 || echo "delivery tool failed" >&2
ic=$(get idle_controller_rss_kib "$tmp/delivery.txt"); lr=$(get rss_1000_kib "$tmp/delivery.txt")
row "resident memory, idle, controller configured" "$(mib "$ic") MiB" "$(mib "$fr") MiB" "$(ratio "$ic" "$fr")" \
  "<= 6 MiB" "$(verdict "$(awk -v k="$ic" 'BEGIN { print (k != "" && k <= 6144) }')")"
row "resident memory, peak at 1,000 captures/s (UDP, 2 KiB)" "$(mib "$lr") MiB" "$(mib "$fr") MiB" \
  "$(ratio "$lr" "$fr")" "<= 16 MiB" "$(verdict "$(awk -v k="$lr" 'BEGIN { print (k != "" && k <= 16384) }')")"
row "CPU per capture at 1,000 captures/s, whole process (each capture its own request)" \
  "$(get cpu_us_1000 "$tmp/delivery.txt") us" "" "" "" ""
udp=$(get udp_lossless "$tmp/delivery.txt"); tcp=$(get tcp_lossless "$tmp/delivery.txt")
row "UDP: highest rate, ${SECONDS_PER_PHASE} s with nothing lost (2 KiB)" "$udp /s" "" "" ">= 20,000 /s" \
  "$(verdict "$(awk -v r="$udp" 'BEGIN { print (r != "" && r >= 20000) }')")"
row "TCP: highest rate, ${SECONDS_PER_PHASE} s with nothing lost (2 KiB)" "$tcp /s" "" "" "" ""

# Resident memory under the capture shapes that take the most memory once decoded, while the
# controller answers slowly: UDP datagrams of tiny JSON values, one 8 MiB TCP line of them,
# 24 TCP connections each holding an unfinished line just under 8 MiB.
"$BIN/hostile_memory_tool" --binary "$EXT" >"$tmp/hostile.txt" 2>&1 || echo "hostile memory tool failed" >&2
hp=$(get hostile_peak_rss_kib "$tmp/hostile.txt")
row "resident memory, peak under hostile captures (udp $(mib "$(get hostile_peak_rss_kib_udp "$tmp/hostile.txt")"), line $(mib "$(get hostile_peak_rss_kib_line "$tmp/hostile.txt")"), lines $(mib "$(get hostile_peak_rss_kib_lines "$tmp/hostile.txt")") MiB)" \
  "$(mib "$hp") MiB" "" "" "< 64 MiB" "$(verdict "$(awk -v k="$hp" 'BEGIN { print (k != "" && k < 65536) }')")"

# What one capture costs the function, one capture per request (invocation_cost_tool): the
# whole process's CPU per capture and capture-to-wire latency, beside the floors of the same run.
cost_seconds=$SECONDS_PER_PHASE
"$BIN/invocation_cost_tool" --extension "$EXT" --floors "$FLOORS" --seconds "$cost_seconds" --report "$tmp/cost.txt" \
  >"$tmp/cost.log" 2>&1 || echo "invocation cost tool failed" >&2
# The rows with a target at 10 and 100 captures/s once more, in rounds: this machine's speed swings
# from one minute to the next, so one phase each, minutes apart, compares little. Their figures
# (CPU: the median of the rounds; latency: every round's captures) replace the whole run's, and
# a target's ratio is the median of the rounds' own ratios (a round's subjects run in the same
# minutes; the two medians may each come from another round).
rounds=9
[ "${1:-}" = "--quick" ] && rounds=2
"$BIN/invocation_cost_tool" --extension "$EXT" --floors "$FLOORS" --seconds "$cost_seconds" --rounds "$rounds" \
  --only '^((extension|floor_curl|floor_socket_l1)_http|extension_https)_2k_(10|100)$' --report "$tmp/cost_rounds.txt" \
  >"$tmp/cost_rounds.log" 2>&1 || echo "invocation cost tool (rounds) failed" >&2
cost() {
  local v
  v=$(get "$1" "$tmp/cost_rounds.txt")
  [ -n "$v" ] && { echo "$v"; return; }
  get "$1" "$tmp/cost.txt"
}
le() { awk -v a="$1" -v b="$2" 'BEGIN { print (a != "" && a != "n/a" && a >= 0 && a <= b) }'; }
# The rounds' ratio of two phases when they were measured in rounds, else the ratio of the figures.
paired() {
  local v
  v=$(get "paired_ratio_$1_over_$2" "$tmp/cost_rounds.txt")
  [ -n "$v" ] && { echo "$v"; return; }
  ratio "$3" "$4"
}
for rate in 10 100 1000; do
  e=$(cost cpu_us_extension_http_2k_$rate); c6=$(cost cpu_us_floor_curl_http_2k_$rate)
  c1=$(cost cpu_us_floor_curl_l1_http_2k_$rate); s1=$(cost cpu_us_floor_socket_l1_http_2k_$rate)
  ho=$(cost cpu_us_floor_curl_handoff_http_2k_$rate)
  rc=$(paired extension_http_2k_$rate floor_curl_http_2k_$rate "$e" "$c6")
  rs=$(paired extension_http_2k_$rate floor_socket_l1_http_2k_$rate "$e" "$s1")
  tc="" vc="" ts="" vs="" of=""
  if [ $rate != 1000 ]; then
    tc="<= 1.25x"; vc=$(verdict "$(le "$rc" 1.25)"); ts="<= 2x"; vs=$(verdict "$(le "$rs" 2)")
    of=" (ratio: the median of the $rounds rounds' own; of the medians $(ratio "$e" "$c6"))"
  fi
  row "CPU per capture at $rate/s, whole process, 2 KiB, HTTP: against libcurl, one thread, level $kgz$of" \
    "$e us" "$c6 us" "$rc" "$tc" "$vc"
  row "... against a plain socket, one thread, level 1" "$e us" "$s1 us" "$rs" "$ts" "$vs"
  row "... (floors: libcurl at level 1; libcurl with a receiving and a sending thread)" "" \
    "$c1 us; $ho us" "$(ratio "$e" "$c1"); $(ratio "$e" "$ho")" "" ""
  eh=$(cost cpu_us_extension_https_2k_$rate); rh=$(paired extension_https_2k_$rate extension_http_2k_$rate "$eh" "$e")
  row "CPU per capture at $rate/s, 2 KiB, HTTPS against HTTP" "$eh us" "$e us" "$rh" "<= 1.3x" \
    "$(verdict "$(le "$rh" 1.3)")"
  row "CPU per capture at $rate/s, 60 KiB, HTTP / HTTPS, against libcurl" \
    "$(cost cpu_us_extension_http_60k_$rate) / $(cost cpu_us_extension_https_60k_$rate) us" \
    "$(cost cpu_us_floor_curl_http_60k_$rate) / $(cost cpu_us_floor_curl_https_60k_$rate) us" \
    "$(ratio "$(cost cpu_us_extension_http_60k_$rate)" "$(cost cpu_us_floor_curl_http_60k_$rate)")" "" ""
done
for rate in 10 100; do
  for lim in "" _limited; do
    k=http_2k_$rate$lim
    p99=$(cost p99_ms_extension_$k)
    if [ -z "$lim" ]; then what="unlimited"; tgt=1; else what="8 % CPU"; tgt=15; fi
    row "capture-to-wire at $rate/s, $what, p50 / p99 (floor: libcurl, one thread)" \
      "$(cost p50_ms_extension_$k) / $p99 ms" "$(cost p50_ms_floor_curl_$k) / $(cost p99_ms_floor_curl_$k) ms" \
      "$(ratio "$p99" "$(cost p99_ms_floor_curl_$k)")" "p99 <= $tgt ms" "$(verdict "$(le "$p99" $tgt)")"
  done
done

# Across Lambda's freezes (lifecycle_tool): the extension under the lifecycle emulator, its
# controller 30 ms away over HTTPS through the relay, delivery before the freeze off and on,
# unlimited and at 8 % CPU. Full: 100 invocations and 35 s freezes (~9 min); --quick: 30 and 5 s.
lq=0
[ "${1:-}" = "--quick" ] && lq=1
lifecycle_load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$BIN/lifecycle_tool" --extension "$EXT" --quick $lq --report "$tmp/lifecycle.txt" >"$tmp/lifecycle.log" 2>&1 ||
  echo "lifecycle tool failed" >&2
lifecycle_load_after=$(cut -d' ' -f1-3 /proc/loadavg)
lc() { get "$1" "$tmp/lifecycle.txt"; }
for k in off_unlimited off_limited on_unlimited on_limited; do
  case $k in
  off_*) what="setting off" ;;
  *) what="TW_FLUSH_AT_INVOCATION_END on" ;;
  esac
  case $k in
  *_limited) what="$what, 8 % CPU" ;;
  *) what="$what, unlimited" ;;
  esac
  # The tool's targets for this configuration, each "TEXT: holds|MISSES".
  targets=$(sed -n "s/^${k}_target //p" "$tmp/lifecycle.txt" | sed 's/: holds$//; s/: MISSES$/ (**misses**)/' |
    paste -sd ';' | sed 's/;/; /g')
  missed=$(grep -c "^${k}_target .*: MISSES$" "$tmp/lifecycle.txt")
  ok="holds"
  [ "$missed" != 0 ] && ok="**misses** ($missed)"
  [ -s "$tmp/lifecycle.txt" ] || ok="not run"
  row "across freezes, $what: captures reached the controller / left before their freeze, of; after a later thaw (how many thaws later); lost; duplicated" \
    "$(lc ${k}_before) / $(lc ${k}_left_before) of $(lc ${k}_captures); $(lc ${k}_thaws_later); $(lc ${k}_lost); $(lc ${k}_duplicated)" \
    "" "" "$targets" "$ok"
  row "... missed their freeze although a connection was free when they came (of them stopped a while by the CPU limit; kept waiting for a CPU by the machine) / with none free (a new one takes round trips)" \
    "$(lc ${k}_late_could_leave) ($(lc ${k}_late_throttled); $(lc ${k}_late_waited_for_cpu)) / $(lc ${k}_late_needed_connection)" "" "" "" ""
  row "... capture to controller p50 / p99, frozen time counted; longest awake wait (a round trip plus a fresh connection's set-up here, by curl)" \
    "$(lc ${k}_delay_p50) / $(lc ${k}_delay_p99) ms; $(lc ${k}_awake_max) ms ($(lc ${k}_set_up_ms) ms)" "" "" "" ""
  row "... environment kept after the runtime was done p50 / p99 (max); the extension's CPU per invocation p50 (max after a long freeze); warning and error lines" \
    "$(lc ${k}_kept_p50) / $(lc ${k}_kept_p99) ($(lc ${k}_kept_max)) ms; $(lc ${k}_cpu_ms_p50) ($(lc ${k}_cpu_ms_after_long_freeze_max)) ms; $(lc ${k}_log_lines)" \
    "" "" "" ""
  case $k in
  on_*)
    row "... kept beyond the capture request's own round trip (network and controller, at the relay) p50 / p99" \
      "$(lc ${k}_kept_beyond_round_trip_p50) / $(lc ${k}_kept_beyond_round_trip_p99) ms" "" "" "" ""
    ;;
  esac
done
row "across freezes: how the process was frozen; the CPU limit" "$(lc off_limited_freeze); $(lc off_limited_cpu)" "" "" "" ""

# CPU per capture end to end (decode, queue, map, write, gzip, send), beside the floor (gzip
# the record bytes, one POST on a kept-alive libcurl handle): time from Google Benchmark,
# instructions from callgrind, heap allocations counted by the benchmark.
"$BIN/pipeline_bench" --benchmark_min_time=0.5 --benchmark_format=json --benchmark_out="$tmp/pipeline.json" \
  --benchmark_out_format=json >/dev/null 2>"$tmp/pipeline.err" || echo "pipeline bench failed" >&2
us() {  # benchmark name -> CPU us per capture
  python3 - "$tmp/pipeline.json" "$1" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"] == sys.argv[2]:
        print("%.1f" % (b["per_capture"] * 1e6))
PY
}
instr() {  # mode size batch -> instructions and allocations per capture
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measuredCaptures*' \
    --callgrind-out-file="$tmp/cg.out" "$BIN/pipeline_bench" --instructions="$1" --size="$2" --batch="$3" \
    --captures="$CAPTURES" >"$tmp/cg.txt" 2>/dev/null
  local n total
  n=$(get captures "$tmp/cg.txt")
  total=$(sed -n 's/^summary: //p' "$tmp/cg.out")
  awk -v t="$total" -v n="$n" 'BEGIN { if (n > 0) printf "%.0f", t / n }'
  rm -f "$tmp/cg.out"
}
allocs() {  # mode size batch -> allocations per capture, and per request (ours only)
  "$BIN/pipeline_bench" --instructions="$1" --size="$2" --batch="$3" --captures="$CAPTURES" >"$tmp/allocs.txt"
  echo "$(get allocs_per_capture "$tmp/allocs.txt") $(get allocs_per_request "$tmp/allocs.txt")"
}
for size in 2048 61440; do
  for batch in 1 16; do
    label="$((size / 1024)) KiB, batch $batch"
    ou=$(us "BM_EndToEnd/$size/$batch"); fu=$(us "BM_Floor/$size/$batch")
    oi=$(instr ours $size $batch); fi_=$(instr floor $size $batch)
    read -r oa request < <(allocs ours $size $batch); read -r fa _ < <(allocs floor $size $batch)
    # What the captures take themselves: the total less their share of the batch's request.
    own=""
    [ -n "$oa" ] && [ -n "$request" ] &&
      own=$(awk -v a="$oa" -v r="$request" -v b="$batch" 'BEGIN { v = a - r / b; printf "%.2f", v < 0 ? 0 : v }')
    target="" ok=""
    if [ $size = 2048 ] && [ $batch = 1 ]; then
      target="<= 40 us"; ok=$(verdict "$(awk -v u="$ou" 'BEGIN { print (u != "" && u <= 40) }')")
    fi
    # Batch 16 against what it cost before the per-invocation work (143,400 instructions at
    # gzip level 6): the floor it was once set against now sends, so a ratio to it says nothing
    # about getting worse. Instructions do not depend on the machine's load.
    itarget="" iok=""
    if [ $size = 2048 ] && [ $batch = 16 ]; then
      itarget="<= 143,400"; iok=$(verdict "$(awk -v i="$oi" 'BEGIN { print (i != "" && i <= 143400) }')")
    fi
    row "CPU per capture, $label" "$ou us" "$fu us" "$(ratio "$ou" "$fu")" "$target" "$ok"
    row "instructions per capture, $label" "$oi" "$fi_" "$(ratio "$oi" "$fi_")" "$itarget" "$iok"
    row "heap allocations per capture, $label" "$oa" "$fa" "$(ratio "$oa" "$fa")" "" ""
    atarget="" aok=""
    if [ $size = 2048 ]; then  # a 60 KiB record is past what the record pool keeps: its own data
      atarget="none"; aok=$(verdict "$(awk -v o="$own" 'BEGIN { print (o != "" && o < 0.05) }')")
    fi
    row "heap allocations per capture besides its request ($request per request), $label" "$own" "" "" \
      "$atarget" "$aok"
  done
done

# Decoding and mapping of a REST API (payload 1.0) capture against an HTTP API (payload 2.0)
# capture of the same size: instructions per capture, from callgrind on normalise_bench.
decode_map_instr() {  # trigger (0 HTTP API, 1 REST API) size -> instructions per capture
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measuredCapture*' \
    --callgrind-out-file="$tmp/cg.out" "$BIN/normalise_bench" --benchmark_filter="BM_DecodeAndMap/$1/$2\$" \
    --benchmark_min_time=0.05 >"$tmp/cg.txt" 2>/dev/null
  local n total
  n=$(sed -n 's/.*captures=\([0-9.]*\)\(k\?\).*/\1 \2/p' "$tmp/cg.txt" | awk '{ print $2 == "k" ? $1 * 1000 : $1 }')
  total=$(sed -n 's/^summary: //p' "$tmp/cg.out")
  awk -v t="$total" -v n="$n" 'BEGIN { if (n > 0) printf "%.0f", t / n }'
  rm -f "$tmp/cg.out"
}
for size in 6144 61440; do
  ri=$(decode_map_instr 1 $size); hi=$(decode_map_instr 0 $size)
  row "instructions to decode and map a $((size / 1024)) KiB capture, REST API (floor: HTTP API)" "$ri" "$hi" \
    "$(ratio "$ri" "$hi")" "<= 1x" "$(verdict "$(awk -v r="$(ratio "$ri" "$hi")" 'BEGIN { print (r != "n/a" && r <= 1) }')")"
done

# Layer sizes.
for z in dist/tarnwick-log-server-*.zip; do
  [ -f "$z" ] || continue
  kib=$(($(stat -c %s "$z") / 1024))
  row "layer zip $(basename "$z")" "$kib KiB" "" "" "<= 4096 KiB" \
    "$(verdict "$(awk -v k="$kib" 'BEGIN { print (k <= 4096) }')")"
done

# Stage breakdown and the other micro-benchmarks (Google Benchmark), below the table.
micro=""
stages=$("$BIN/pipeline_bench" --benchmark_filter='Stage' --benchmark_min_time=0.3 2>/dev/null |
  grep -E '^(BM_|Benchmark|-)')
micro+=$'\n'"### Stages (pipeline_bench; per_capture = CPU per capture, gzip and send shared by the batch)"$'\n\n```\n'"$stages"$'\n```\n'
for b in "$BIN"/intake_bench "$BIN"/normalise_bench; do
  [ -x "$b" ] || continue
  micro+=$'\n'"### $(basename "$b")"$'\n\n```\n'"$("$b" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(BM_|Benchmark|-)')"$'\n```\n'
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

{
  echo "# Benchmark results"
  echo
  echo "- machine: $(nproc) cores ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -m), $(. /etc/os-release; echo "$PRETTY_NAME"), kernel $(uname -r)"
  echo "- date: $(date -u +%Y-%m-%dT%H:%MZ)"
  echo "- commit: $(git rev-parse --short HEAD 2>/dev/null)"
  echo "- extension measured: $kind"
  echo "- load average (1, 5, 15 min) before: $load_before; after: $load_after"
  echo
  echo "| figure | measured | floor | ratio | target | |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "### Per-capture cost (invocation_cost_tool)"
  echo
  echo '```'
  cat "$tmp/cost.log"
  echo '```'
  echo
  echo "The phases with a target at 10 and 100 captures/s, in $rounds rounds (the table's figures):"
  echo
  echo '```'
  cat "$tmp/cost_rounds.log"
  echo '```'
  echo
  echo "### Across freezes (lifecycle_tool; load average before: $lifecycle_load_before; after: $lifecycle_load_after)"
  echo
  echo '```'
  cat "$tmp/lifecycle.log"
  echo '```'
  echo
  echo "### Delivery runs (delivery_tool)"
  echo
  echo '```'
  cat "$tmp/delivery.log"
  echo '```'
  echo "$micro"
  [ -f bench/NOTES.md ] && cat bench/NOTES.md
} >"$out"
cat "$out"
