#!/usr/bin/env bash
# Builds the static libraries the layer links that Debian does not ship in a usable static
# form, from Debian's own source packages (so they carry Debian's security patches):
#   libnghttp2.a  library only
#   libcurl.a     HTTP and HTTPS only: OpenSSL, HTTP/2 through nghttp2, threaded resolver;
#                 no LDAP, SSH, RTMP, GSSAPI, PSL, IDN, brotli, zstd or zlib.
# Debian's libcurl.a would drag in ldap, gssapi, rtmp and ssh2, none of which has a static
# form. OpenSSL, RE2 and libdeflate are linked from Debian's own .a files.
#
# Usage: packaging/build_deps.sh x86_64|arm64
# Installs into build/deps/<arch>/{include,lib}. A stamp records the source versions, the
# compiler's and this script's checksum: a second run with nothing changed does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. packaging/layer_env.sh

arch=${1:?usage: build_deps.sh x86_64|arm64}
layer_arch_settings "$arch"

DEPS=$ROOT/build/deps
PREFIX=$DEPS/$arch
SRC=$DEPS/src
JOBS=${TW_JOBS:-2}

curl_version=$(source_version curl)
nghttp2_version=$(source_version nghttp2)
cc=gcc
[ -n "$TOOLCHAIN_FILE" ] && cc=$TRIPLET-gcc
stamp="curl=$curl_version nghttp2=$nghttp2_version cc=$("$cc" -dumpfullversion) script=$(cat packaging/build_deps.sh packaging/patches/curl-*.patch ${TOOLCHAIN_FILE:+"$TOOLCHAIN_FILE"} | sha256sum | cut -c1-16)"
if [ -f "$PREFIX/.stamp" ] && [ "$(cat "$PREFIX/.stamp")" = "$stamp" ] &&
   [ -f "$PREFIX/lib/libcurl.a" ] && [ -f "$PREFIX/lib/libnghttp2.a" ] && [ -f "$PREFIX/lib/libhttp_parser.a" ]; then
  echo "deps($arch): up to date ($stamp)"
  exit 0
fi
echo "deps($arch): building curl $curl_version and nghttp2 $nghttp2_version"

nghttp2_src=$(fetch_source nghttp2 "$nghttp2_version")
curl_pristine=$(fetch_source curl "$curl_version")

rm -rf "$PREFIX"
mkdir -p "$PREFIX/_build"
trap 'echo "deps($arch): failed; the last lines of the build log:" >&2; tail -n 30 "$PREFIX"/_build/*.log >&2' ERR

# Our own patches go on a copy of Debian's tree, which stays as fetched:
#   curl-aprintf-chunks.patch         curl's printf into a growing buffer (the request line and
#                                     header lines go through it) appends in chunks, not byte by byte;
#   curl-custom-header-append.patch   each header line the caller gives is appended as it is,
#                                     not formatted through printf;
#   curl-status-line.patch            the usual "HTTP/1.x NNN" status line is read without sscanf
#                                     (its code cold at each lone request; same values).
# curl's formatting of a request's head took a fifth of a lone capture's instructions (bench/NOTES.md).
curl_src=$PREFIX/_build/curl-src
cp -a "$curl_pristine" "$curl_src"
for p in packaging/patches/curl-*.patch; do
  patch -d "$curl_src" -p1 --forward --quiet <"$p" >>"$PREFIX/_build/patch.log" 2>&1
done

# Debian's hardening flags for the target, without debug information.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$DEB_ARCH
CFLAGS="$(dpkg-buildflags --get CFLAGS | sed 's/\(^\| \)-g\( \|$\)/ /; s/-ffile-prefix-map=[^ ]*//') $(dpkg-buildflags --get CPPFLAGS)"
CFLAGS="$CFLAGS -ffunction-sections -fdata-sections"
# A multi handle's connection and DNS caches sized as curl sizes them for one easy handle of its
# own: each client talks to one or two hosts, and curl walks every slot of the DNS cache after
# each transfer (and of the connection cache once a second), 71 and 97 slots by default.
CFLAGS="$CFLAGS -DCURL_CONNECTION_HASH_SIZE=3 -DCURL_DNS_HASH_SIZE=7"

cmake_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=$CFLAGS"
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib)
curl_cross=()
if [ -n "$TOOLCHAIN_FILE" ]; then
  cmake_common+=(-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE")
  # What curl's configure finds by running test programs, which it skips when cross
  # compiling: Linux's poll() is fine (else curl falls back to select()).
  curl_cross=(-DHAVE_POLL_FINE=1 -DRANDOM_FILE=/dev/urandom)
fi

# nghttp2: the library alone, static.
cmake -S "$nghttp2_src" -B "$PREFIX/_build/nghttp2" "${cmake_common[@]}" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
  -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF >"$PREFIX/_build/nghttp2.log" 2>&1
cmake --build "$PREFIX/_build/nghttp2" -j"$JOBS" >>"$PREFIX/_build/nghttp2.log" 2>&1
cmake --install "$PREFIX/_build/nghttp2" >>"$PREFIX/_build/nghttp2.log" 2>&1

# curl: HTTP(S) only. No CA bundle or directory is compiled in: the extension picks the
# first bundle that exists on the machine it runs on (Debian's or Amazon Linux's) and sets
# it on every handle; when it finds none, OpenSSL's own default paths (SSL_CERT_FILE,
# SSL_CERT_DIR) are the fallback. OpenSSL's configuration file is not read: the compiled-in
# path is Debian's, which does not exist on Amazon Linux, so reading it would only make a
# local run differ from one in Lambda.
cmake -S "$curl_src" -B "$PREFIX/_build/curl" "${cmake_common[@]}" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DPICKY_COMPILER=OFF \
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON \
  -DNGHTTP2_INCLUDE_DIR="$PREFIX/include" -DNGHTTP2_LIBRARY="$PREFIX/lib/libnghttp2.a" \
  -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF -DENABLE_IPV6=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_COOKIES=ON \
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON \
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_GETOPTIONS=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=ON \
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON "${curl_cross[@]}" >"$PREFIX/_build/curl.log" 2>&1
cmake --build "$PREFIX/_build/curl" -j"$JOBS" >>"$PREFIX/_build/curl.log" 2>&1
cmake --install "$PREFIX/_build/curl" >>"$PREFIX/_build/curl.log" 2>&1

if [ -n "$TOOLCHAIN_FILE" ] && [ -f "$DEPS/x86_64/_build/curl/lib/curl_config.h" ] &&
   ! diff -q "$DEPS/x86_64/_build/curl/lib/curl_config.h" "$PREFIX/_build/curl/lib/curl_config.h" >/dev/null; then
  echo "deps($arch): note: curl's configuration differs from the native build's:" >&2
  diff "$DEPS/x86_64/_build/curl/lib/curl_config.h" "$PREFIX/_build/curl/lib/curl_config.h" >&2 || true
fi
grep -E "Enabled (features|protocols)" "$PREFIX/_build/curl.log" | sed "s/^/deps($arch): curl /"

# Debian's libhttp-parser-dev cannot be installed for two architectures at once (it is not
# Multi-Arch: same) and the native build needs the host's: the target's static archive is
# taken from its package without installing it.
(cd "$PREFIX/_build" && apt-get download "libhttp-parser-dev:$DEB_ARCH") >"$PREFIX/_build/http-parser.log" 2>&1
dpkg-deb -x "$PREFIX"/_build/libhttp-parser-dev_*_"$DEB_ARCH".deb "$PREFIX/_build/http-parser"
cp "$PREFIX/_build/http-parser/usr/lib/$TRIPLET/libhttp_parser.a" "$PREFIX/lib/"
echo "$stamp" >"$PREFIX/.stamp"
echo "deps($arch): installed into ${PREFIX#"$ROOT"/}"
