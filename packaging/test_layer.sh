#!/usr/bin/env bash
# Tests the layer zips in dist/ (./run layer builds them) with the release build's test binary:
#  1. the layer tests (zip contents, what the binary needs from the system, a run from /opt);
#  2. the whole end-to-end suite against the binary each zip ships, arm64 under qemu-user,
#     so the arm64 build is exercised as thoroughly as the native one.
# Usage: packaging/test_layer.sh [arch...]   (default: every architecture)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
. packaging/layer_env.sh
build=${TW_TEST_BUILD_DIR:-build/release}
jobs=${TW_JOBS:-$(nproc)}
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=("${LAYER_ARCHES[@]}")

TW_LAYER_DIST="$ROOT/dist" ctest --test-dir "$build" --output-on-failure --no-tests=error -R '^Zips/Layer\.'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for arch in "${arches[@]}"; do
  layer_arch_settings "$arch"
  unzip -q -d "$work/$arch" "dist/tarnwick-log-server-$arch.zip"
  echo "end-to-end suite against the $arch layer binary${EMULATOR:+ (under $EMULATOR)}"
  TW_E2E_EXTENSION="$work/$arch/extensions/TarnwickLogServer" TW_E2E_EMULATOR="$EMULATOR" \
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" -L e2e -LE soak -E '^Zips/Layer\.'
done
