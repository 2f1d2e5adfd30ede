#!/usr/bin/env bash
# Checks that the link laid the capture path out and kept its table of lines
# (packaging/hot_text.ld, platform/hot_code.h): a list gone stale after renames would leave
# the code spread and nothing to warm, silently. Reads the unstripped binary's symbols.
# Usage: check_hot_text.sh BINARY
set -euo pipefail
bin=${1:?usage: check_hot_text.sh BINARY}
syms=$(readelf -sW "$bin")
addr() {  # the value of the first symbol whose name matches the pattern, in decimal
  local hex
  hex=$(awk -v pat="$1" '$8 ~ pat {print $2; exit}' <<<"$syms")
  [ -n "$hex" ] && echo $((16#$hex))
}
text_begin=$(addr '^tw_hot_text_begin$') text_end=$(addr '^tw_hot_text_end$') warm_end=$(addr '^tw_warm_text_end$')
decode=$(addr '^_Z18decodeEventLogInto[^.]*$')
fail() { echo "check_hot_text $bin: $* (run bench/hot_text.sh and rebuild)" >&2; exit 1; }
[ -n "$text_begin" ] || fail "no laid-out code"
# The table's words (platform/hot_code.h): a run's length less one in the high 8 bits, its
# offset from the laid-out code's start in the low 24. Every run must start in the laid-out
# code (on arm64 a few of the last sections' lines, taken from the x86_64 profile, fall past
# the capture's part into the start-up code after it: harmless).
read -r off size < <(readelf -SW "$bin" | awk '$2 == ".rodata.tw_hot_lines" {print $5, $6}')
[ -n "${off:-}" ] || fail "no table of lines"
read -r lines outside < <(od -An -tu4 -v -j $((16#$off)) -N $((16#$size)) "$bin" | awk -v span=$((${warm_end:-$text_end} - text_begin)) '
  { for (i = 1; i <= NF; i++) { n = int($i / 16777216) + 1; o = $i % 16777216; lines += n; if (o >= span) bad++ } }
  END { print lines + 0, bad + 0 }')
[ "$outside" -eq 0 ] || fail "$outside runs of the table start outside the laid-out code"
echo "check_hot_text: $(((text_end - text_begin) / 1024)) KiB laid out, $lines lines to warm;" \
  "$(((${warm_end:-$text_end} - text_end) / 1024)) KiB of start-up and other code after it"
[ "$lines" -ge 1000 ] || fail "only $lines lines to warm"
[ -n "$decode" ] && [ "$decode" -ge "$text_begin" ] && [ "$decode" -lt "$text_end" ] ||
  fail "decodeEventLogInto is not among the laid-out code"
