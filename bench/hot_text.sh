#!/bin/bash
# Lists the code one capture executes in the layer's binary (packaging/hot_text.ld, written
# by packaging/hot_text.py): the x86_64 binary runs under callgrind while invocation_cost_tool
# sends it 2 KiB captures at 10/s over UDP for the stand-in controller, one request each,
# once over plain HTTP and once over HTTPS (as a controller is reached); the capture's code is
# what the listener's thread ran in the four seconds after the first four, and what every
# thread ran before them (start-up, the first captures, the other threads' work) is laid out
# after it, so that an idle process touches few of the binary's pages. Both architectures'
# builds use the list (the names are the same). Run it again when the capture path has
# changed much; the layer build fails when the list no longer covers it
# (packaging/check_hot_text.sh). Needs valgrind and the release build.
# Usage: bench/hot_text.sh  (TW_KEEP_PROFILE=DIR keeps the profiles there)
set -euo pipefail
cd "$(dirname "$0")/.."
LAYER=build/layer-x86_64
cmake --build "$LAYER" --target TarnwickLogServer >/dev/null
cmake --build build/release --target invocation_cost_tool >/dev/null
tmp=$(mktemp -d)
trap '[ -n "${TW_KEEP_PROFILE:-}" ] && cp "$tmp"/cg.* "$TW_KEEP_PROFILE"/; rm -rf "$tmp"' EXIT
cat >"$tmp/TarnwickLogServer" <<WRAP
#!/bin/sh
exec valgrind --tool=callgrind --dump-instr=yes --separate-threads=yes --callgrind-out-file=$tmp/cg.%p $PWD/$LAYER/bin/TarnwickLogServer "\$@"
WRAP
chmod +x "$tmp/TarnwickLogServer"
profiles=() rest=()
for scheme in http https; do
  (
    for _ in $(seq 1 200); do
      pid=$(pgrep -f "callgrind.*$LAYER/bin/TarnwickLogServer" | head -1 || true)
      [ -n "$pid" ] && break
      sleep 0.1
    done
    # Part 1: start-up and the first captures, every thread; part 2: four seconds of captures.
    sleep 4 && callgrind_control -d "$pid" >/dev/null && sleep 4 && callgrind_control -d "$pid" >/dev/null
    echo "$pid" >"$tmp/pid.$scheme"
  ) &
  TW_FIXTURE_DIR=$PWD/testkit/fixtures build/release/bin/invocation_cost_tool --extension "$tmp/TarnwickLogServer" \
    --only "^extension_${scheme}_2k_10\$" --seconds 12 --rounds 1 >/dev/null
  wait
  # The thread that ran the most: the listener, which reads, maps and sends a lone capture
  # (the heartbeat's and the others' work is not the capture's).
  pid=$(cat "$tmp/pid.$scheme")
  profiles+=("$(grep -H '^summary:' "$tmp/cg.$pid".2-* | sort -t' ' -k2 -n | tail -1 | cut -d: -f1)")
  rest+=("$tmp/cg.$pid".1-*)
done
python3 packaging/hot_text.py "$LAYER/TarnwickLogServer.map" TarnwickLogServer "${profiles[@]}" --rest "${rest[@]}" \
  >"$tmp/hot_text.ld"
mv "$tmp/hot_text.ld" packaging/hot_text.ld
echo "packaging/hot_text.ld written; the next layer build lays the sections out"
