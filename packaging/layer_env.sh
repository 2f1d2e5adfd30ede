# Shared by the layer scripts (sourced, not run): target architectures, the Debian packages
# the layer build needs beyond ./run bootstrap, and Debian source packages.

LAYER_ARCHES=(x86_64 arm64)

# Sets DEB_ARCH, TRIPLET, PRESET, TOOLCHAIN_FILE (empty for a native build) and EMULATOR
# (the command prefix that runs a binary of that architecture here; empty when native).
layer_arch_settings() {  # arch
  local host
  host=$(uname -m)
  case "$1" in
    x86_64) DEB_ARCH=amd64 TRIPLET=x86_64-linux-gnu PRESET=layer-x86_64 ;;
    arm64) DEB_ARCH=arm64 TRIPLET=aarch64-linux-gnu PRESET=layer-arm64 ;;
    *) echo "unknown architecture '$1' (x86_64 or arm64)" >&2; return 2 ;;
  esac
  TOOLCHAIN_FILE="" EMULATOR=""
  if [ "$1" = arm64 ] && [ "$host" != aarch64 ]; then
    TOOLCHAIN_FILE=$ROOT/cmake/toolchain-aarch64-linux-gnu.cmake
    # Runs against libc6:arm64 (multiarch); see cmake/toolchain-aarch64-linux-gnu.cmake.
    EMULATOR="qemu-aarch64"
  elif [ "$1" = x86_64 ] && [ "$host" != x86_64 ]; then
    echo "building the x86_64 layer needs an x86_64 machine" >&2
    return 2
  fi
}

# Debian packages for building the layer of one architecture. Kept out of ./run bootstrap,
# which every test run installs.
layer_packages() {  # arch
  local pkgs=(dpkg-dev patch zip unzip binutils ca-certificates)
  if [ "$1" = arm64 ] && [ "$(uname -m)" != aarch64 ]; then
    pkgs+=(g++-aarch64-linux-gnu qemu-user libc6:arm64
      libssl-dev:arm64 libre2-dev:arm64 libdeflate-dev:arm64 libfmt-dev:arm64)
  fi
  printf '%s\n' "${pkgs[@]}"
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_updated=0
apt_update_once() {
  [ "$apt_updated" -eq 1 ] && return 0
  as_root apt-get update -qq
  apt_updated=1
}

install_layer_packages() {  # arch...
  local arch pkgs=() missing=() p
  for arch in "$@"; do
    mapfile -t -O "${#pkgs[@]}" pkgs < <(layer_packages "$arch")
    if [ "$arch" = arm64 ] && [ "$(uname -m)" != aarch64 ] &&
       ! dpkg --print-foreign-architectures | grep -qx arm64; then
      echo "layer: adding the arm64 architecture to dpkg" >&2
      as_root dpkg --add-architecture arm64
      apt_updated=0
    fi
  done
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "layer: installing ${missing[*]}" >&2
  apt_update_once
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Makes sure apt knows the source packages of every Debian suite it installs binaries from
# (security updates included), adding deb-src entries of its own where one is missing.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/tw-layer-src.sources
  local bin src missing
  bin=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' 'Origin: Debian' | sort -u)
  src=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Created-By: Sources' 'Origin: Debian' | sort -u)
  missing=$(comm -23 <(echo "$bin") <(echo "$src") | sed '/^$/d')
  if [ -z "$missing" ]; then
    # Entries present but their lists never fetched: fetch them.
    [ -n "$(apt-cache showsrc --only-source curl 2>/dev/null | head -n 1)" ] || apt_update_once
    return 0
  fi
  echo "layer: adding Debian source entries to $list:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg site suite comp
  {
    while read -r site suite comp; do
      printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$site" "$suite" "$comp"
      [ -f "$keyring" ] && printf 'Signed-By: %s\n' "$keyring"
      printf '\n'
    done <<<"$missing"
  } | as_root tee -a "$list" >/dev/null
  apt_updated=0
  apt_update_once
}

# The newest version of a Debian source package that apt can fetch.
source_version() {  # package
  local v best=""
  for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}'); do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  [ -n "$best" ] || { echo "apt knows no source package '$1'" >&2; return 1; }
  echo "$best"
}

# Fetches and unpacks (patches applied) a Debian source package into
# build/deps/src/<package>_<version>/ unless already there; prints the source tree's path.
fetch_source() {  # package version
  local dir=$ROOT/build/deps/src/$1_$2 tree
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -q "$1=$2") >"$dir/fetch.log" 2>&1 || {
      cat "$dir/fetch.log" >&2
      return 1
    }
    touch "$dir/.unpacked"
  fi
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -d "$tree/debian" ] || { echo "no unpacked source tree in $dir" >&2; return 1; }
  echo "$tree"
}
