#!/usr/bin/env bash
# Builds the Lambda layer zips, one per architecture:
#   dist/tarnwick-log-server-x86_64.zip   dist/tarnwick-log-server-arm64.zip
# Each holds extensions/TarnwickLogServer (what Lambda starts from /opt/extensions; the file
# name is the extension's registered name) and the licences of what is linked into it under
# tarnwick-log-server/licenses/.
#
# The binary links everything but glibc statically and needs no glibc symbol version above
# 2.34, so it runs on Amazon Linux 2023 although it is built on Debian 12 (glibc 2.36);
# see cmake/static_deps.cmake. arm64 is cross-compiled with Debian's cross toolchain.
#
# Usage: packaging/build_layer.sh [x86_64] [arm64]   (both when none is named)
# Installs the Debian packages it needs (cross toolchain, arm64 libraries, dpkg-dev for
# source packages); builds static curl and nghttp2 once per architecture (build/deps/).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. packaging/layer_env.sh

arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=("${LAYER_ARCHES[@]}")
for a in "${arches[@]}"; do layer_arch_settings "$a" >/dev/null; done

MAX_ZIP_BYTES=$((4 * 1024 * 1024))
JOBS=${TW_JOBS:-2}
export TW_JOBS=$JOBS

install_layer_packages "${arches[@]}"
ensure_deb_src

mkdir -p dist
for arch in "${arches[@]}"; do
  layer_arch_settings "$arch"
  packaging/build_deps.sh "$arch"

  build=build/$PRESET
  [ -f "$build/build.ninja" ] || cmake --preset "$PRESET" >"build/$PRESET.configure.log" 2>&1 ||
    { cat "build/$PRESET.configure.log" >&2; exit 1; }
  cmake --build --preset "$PRESET" -- -j"$JOBS"

  # The zip's tree, with fixed times and modes so the same binary gives the same zip.
  stage=$build/stage
  rm -rf "$stage"
  mkdir -p "$stage/extensions" "$stage/tarnwick-log-server/licenses"
  strip_tool=strip
  command -v "$TRIPLET-strip" >/dev/null && strip_tool=$TRIPLET-strip
  "$strip_tool" --strip-all -o "$stage/extensions/TarnwickLogServer" "$build/bin/TarnwickLogServer"
  chmod 0755 "$stage/extensions/TarnwickLogServer"
  curl_src=$(fetch_source curl "$(source_version curl)")
  nghttp2_src=$(fetch_source nghttp2 "$(source_version nghttp2)")
  lic=$stage/tarnwick-log-server/licenses
  cp "$curl_src/debian/copyright" "$lic/curl"
  cp packaging/patches/curl-*.patch "$lic/"  # what our build changes in curl
  cp "$nghttp2_src/debian/copyright" "$lic/nghttp2"
  for pkg in libssl-dev:openssl libre2-dev:re2 libdeflate-dev:libdeflate libhttp-parser-dev:http-parser libfmt-dev:fmt \
             nlohmann-json3-dev:nlohmann-json; do
    cp "/usr/share/doc/${pkg%%:*}/copyright" "$lic/${pkg#*:}"
  done
  find "$stage" -type d -exec chmod 0755 {} + -o -type f ! -name TarnwickLogServer -exec chmod 0644 {} +
  find "$stage" -exec touch -h -d @"${SOURCE_DATE_EPOCH:-1700000000}" {} +

  packaging/check_binary.sh "$stage/extensions/TarnwickLogServer" "$arch"
  packaging/check_hot_text.sh "$build/bin/TarnwickLogServer"
  # Exceptions unwind with the static runtime (run under emulation for a foreign arch).
  $EMULATOR "$build/bin/tw_static_runtime_test"

  zip=$ROOT/dist/tarnwick-log-server-$arch.zip
  rm -f "$zip"
  (cd "$stage" && find extensions tarnwick-log-server | LC_ALL=C sort | zip -q -X -9 "$zip" -@)
  size=$(stat -c %s "$zip")
  bin_size=$(stat -c %s "$stage/extensions/TarnwickLogServer")
  printf 'layer %-6s %s: %d bytes (%.2f MiB); TarnwickLogServer %d bytes (%.2f MiB) unpacked\n' \
    "$arch" "dist/${zip##*/}" "$size" "$(echo "$size / 1048576" | bc -l)" \
    "$bin_size" "$(echo "$bin_size / 1048576" | bc -l)"
  if [ "$size" -gt "$MAX_ZIP_BYTES" ]; then
    echo "layer $arch: the zip is larger than 4 MiB" >&2
    exit 1
  fi
done
