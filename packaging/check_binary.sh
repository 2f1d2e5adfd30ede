#!/usr/bin/env bash
# Checks what a layer binary needs from the system against what every Lambda runtime has
# (Amazon Linux 2023: glibc 2.34 and nothing else we may count on):
#   - NEEDED libraries: glibc's own only (libc, libm, the loader, libpthread, libdl, librt);
#   - GLIBC_ symbol versions: none above the limit (default 2.34);
#   - no other symbol versions (GLIBCXX_, CXXABI_, GCC_: libstdc++/libgcc must be static);
#   - the loader path and the machine are the ones of the expected architecture;
#   - no RPATH/RUNPATH pointing anywhere.
# Usage: check_binary.sh BINARY x86_64|arm64 [max-glibc]
# Prints what it found; exits 1 naming every violation.
set -euo pipefail

bin=${1:?usage: check_binary.sh BINARY x86_64|arm64 [max-glibc]}
arch=${2:?usage: check_binary.sh BINARY x86_64|arm64 [max-glibc]}
max=${3:-2.34}
fail=0
bad() { echo "  NOT ALLOWED: $*"; fail=1; }

case "$arch" in
  x86_64) machine="X86-64" interp=/lib64/ld-linux-x86-64.so.2 loader=ld-linux-x86-64.so.2 ;;
  arm64) machine="AArch64" interp=/lib/ld-linux-aarch64.so.1 loader=ld-linux-aarch64.so.1 ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac

echo "check $bin ($arch, glibc <= $max)"
readelf -h "$bin" | grep -q "Machine:.*$machine" || bad "machine is not $machine: $(readelf -h "$bin" | grep Machine:)"

got_interp=$(readelf -l "$bin" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
echo "  interpreter: ${got_interp:-none}"
[ "$got_interp" = "$interp" ] || bad "interpreter ${got_interp:-none} (expected $interp)"

dynamic=$(readelf -d "$bin")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
echo "  needed: $(echo $needed)"
for lib in $needed; do
  case "$lib" in
    libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | "$loader") ;;
    *) bad "needs $lib" ;;
  esac
done
if grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then bad "$(grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic")"; fi

# Version requirements (.gnu.version_r): "Name: GLIBC_2.34 ..." per needed version.
versions=$(readelf -V "$bin" | sed -n 's/.*Name: \([A-Z_]*[0-9][0-9.]*\) .*/\1/p' | sort -u)
glibc=$(grep '^GLIBC_[0-9]' <<<"$versions" | sed 's/^GLIBC_//' | sort -V)
echo "  glibc versions: $(echo $glibc)"
for v in $glibc; do
  if [ "$(printf '%s\n%s\n' "$v" "$max" | sort -V | tail -n 1)" != "$max" ]; then
    syms=$(readelf --dyn-syms -W "$bin" | awk -v ver="@GLIBC_$v" 'index($8, ver) {print $8}' | sort -u)
    bad "GLIBC_$v, for: $(echo $syms)"
  fi
done
for v in $(grep -v '^GLIBC_[0-9]' <<<"$versions" | grep -v '^GLIBC_PRIVATE$' || true); do
  bad "symbol version $v"
done
grep -qx GLIBC_PRIVATE <<<"$versions" && bad "GLIBC_PRIVATE symbols (tied to one glibc build)"

if [ "$fail" -ne 0 ]; then
  echo "check $bin: FAILED"
  exit 1
fi
echo "check $bin: ok"
