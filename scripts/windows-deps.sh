#!/usr/bin/env bash
# Builds the libraries the Windows executable links statically (zlib, libzip,
# libcurl on OpenSSL's libssl and libcrypto, GoogleTest) and bspatch.exe for
# x86_64-w64-mingw32, from Debian's own source packages. The result lives in a
# cache outside the work tree, keyed by the source versions and this recipe,
# so only the first build on a machine pays for it.
# Usage: scripts/windows-deps.sh   (prints the prefix on its last line)
# Expects what scripts/build-windows.sh installs (mingw-w64, dpkg-dev, deb-src).
set -euo pipefail
cache_root="${VL_WINDOWS_DEPS_CACHE:-/var/cache/velloran-windows-deps}"
jobs="${VL_WINDOWS_DEPS_JOBS:-2}"
host=x86_64-w64-mingw32
cc="$host-gcc-posix"
cxx="$host-g++-posix"

src_pkgs=(zlib libzip curl openssl bzip2 bsdiff)
# Raise when a change below changes what is built (the cache key has it).
recipe=3

# The exact source versions apt would fetch, plus the compilers and this file.
versions="$(cd /tmp && apt-get source --print-uris -qq "${src_pkgs[@]}" |
  grep -o "'[^']*\.dsc'" | sed "s/.*\/\([^/']*\)\.dsc'/\1/" | sort)"
if [[ $(wc -l <<<"$versions") -ne ${#src_pkgs[@]} ]]; then
  echo "windows-deps: cannot resolve the source packages (deb-src enabled?)" >&2
  exit 1
fi
key="$( { echo "$versions"
          dpkg-query -W -f='${Package} ${Version}\n' googletest "gcc-mingw-w64-x86-64-posix" \
            mingw-w64-x86-64-dev
          echo "recipe $recipe"; } | sha256sum | cut -c1-16)"
prefix="$cache_root/$key"
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9  # a second build waits for the first one and then uses its result
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

echo "windows-deps: building into $prefix (once per machine and source version)" >&2
t0=$SECONDS
work="$(mktemp -d "$cache_root/.build-XXXXXX")"
# The compilers' output goes to a log, shown in part when a step fails.
buildlog="$cache_root/last-build.log"
exec 3>&2 4>&1 >"$buildlog" 2>&1
trap 'rc=$?; rm -rf "$work"
      if ((rc)); then tail -40 "$buildlog" >&3; echo "windows-deps: failed, see $buildlog" >&3; fi' EXIT
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib" "$stage/bin"
cd "$work"
apt-get source -qq "${src_pkgs[@]}"

srcdir() { find "$work" -maxdepth 1 -type d -name "$1-*" | head -1; }
log() { echo "windows-deps: $* ($((SECONDS - t0))s)" >&3; }
cmake_cross=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
             -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_RC_COMPILER="$host-windres"
             -DCMAKE_FIND_ROOT_PATH="$stage;/usr/$host"
             -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
             -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
             -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_PREFIX_PATH="$stage"
             -DBUILD_SHARED_LIBS=OFF)

# zlib: the static library only.
(cd "$(srcdir zlib)" &&
   for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
            inftrees trees uncompr zutil; do
     "$cc" -O2 -c "$f.c" -o "$f.o"; done &&
   "$host-ar" rcs "$stage/lib/libz.a" ./*.o && cp zlib.h zconf.h "$stage/include/")
log zlib

# bzip2: only for bspatch.
(cd "$(srcdir bzip2)" &&
   for f in blocksort huffman crctable randtable compress decompress bzlib; do
     "$cc" -O2 -c "$f.c" -o "$f.o"; done &&
   "$host-ar" rcs libbz2.a blocksort.o huffman.o crctable.o randtable.o compress.o decompress.o bzlib.o)
log bzip2

# bspatch: BSD's err(3) and the *at() calls from two small shims; paths
# from a wide command line, opened wide (roots like "Jörg 音乐").
mkdir -p "$work/compat"
cat >"$work/compat/err.h" <<'EOF'
#pragma once
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static void verrc_(int eval, int code, const char* fmt, va_list ap) {
  fprintf(stderr, "bspatch: ");
  if (fmt) vfprintf(stderr, fmt, ap);
  if (code >= 0) fprintf(stderr, "%s%s", fmt ? ": " : "", strerror(code));
  fputc('\n', stderr);
  exit(eval);
}
static void err(int eval, const char* fmt, ...) {
  int code = errno; va_list ap; va_start(ap, fmt); verrc_(eval, code, fmt, ap); va_end(ap);
}
static void errx(int eval, const char* fmt, ...) {
  va_list ap; va_start(ap, fmt); verrc_(eval, -1, fmt, ap); va_end(ap);
}
static void warn(const char* fmt, ...) {
  int code = errno; va_list ap; va_start(ap, fmt);
  fprintf(stderr, "bspatch: "); vfprintf(stderr, fmt, ap); fprintf(stderr, ": %s\n", strerror(code));
  va_end(ap);
}
EOF
cat >"$work/compat/at.h" <<'EOF'
/* The directory-relative calls bspatch uses, over plain paths. Every path
   arrives as UTF-8 (from the wide command line) and is opened wide. */
#pragma once
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#define O_DIRECTORY 0x40000000
typedef unsigned char u_char;
static wchar_t* u8w_(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, NULL, 0);
  wchar_t* w = (wchar_t*)calloc(n > 0 ? n : 1, sizeof(wchar_t));
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s, -1, w, n);
  return w;
}
static char at_dir_[8192];
static int at_open_(const char* path, int flags, ...) {
  int mode = 0;
  if (flags & O_CREAT) { va_list ap; va_start(ap, flags); mode = va_arg(ap, int); va_end(ap); }
  if (flags & O_DIRECTORY) { snprintf(at_dir_, sizeof at_dir_, "%s", path); return 1000; }
  return _wopen(u8w_(path), flags, mode);
}
static int openat(int dirfd, const char* name, int flags, int mode) {
  char p[16384]; (void)dirfd;
  snprintf(p, sizeof p, "%s/%s", at_dir_, name);
  return _wopen(u8w_(p), flags, mode);
}
static int unlinkat(int dirfd, const char* name, int flags) {
  char p[16384]; (void)dirfd; (void)flags;
  snprintf(p, sizeof p, "%s/%s", at_dir_, name);
  return _wunlink(u8w_(p));
}
static FILE* u8fopen_(const char* path, const char* mode) { return _wfopen(u8w_(path), u8w_(mode)); }
/* Split at the last separator byte by byte: no UTF-8 sequence holds one. */
static char* u8dirname_(char* p) {
  char* s = NULL;
  for (char* c = p; *c; ++c) if (*c == '/' || *c == '\\') s = c;
  if (!s) return ".";
  if (s == p) s[1] = 0; else *s = 0;
  return p;
}
static char* u8basename_(char* p) {
  char* b = p;
  for (char* c = p; *c; ++c) if (*c == '/' || *c == '\\') b = c + 1;
  return b;
}
#define open at_open_
#define fopen u8fopen_
#define dirname u8dirname_
#define basename u8basename_
#define main bspatch_main
int bspatch_main(int argc, char* argv[]);
int wmain(int argc, wchar_t* argv[]) {
  char** u8 = (char**)calloc(argc + 1, sizeof(char*));
  for (int i = 0; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, NULL, 0, NULL, NULL);
    u8[i] = (char*)calloc(n > 0 ? n : 1, 1);
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, u8[i], n, NULL, NULL);
  }
  return bspatch_main(argc, u8);
}
EOF
(d="$(srcdir bsdiff)" && bz="$(srcdir bzip2)" &&
   "$cc" -O2 -municode -D_FILE_OFFSET_BITS=64 -I"$work/compat" -include "$work/compat/at.h" -I"$bz" \
     "$d/bspatch.c" "$bz/libbz2.a" -static -o "$stage/bin/bspatch.exe")
log bspatch

# libzip without its tools, tests, documentation or encryption back-ends.
cmake -S "$(srcdir libzip)" -B "$work/libzip-build" "${cmake_cross[@]}" \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF
cmake --build "$work/libzip-build" -j"$jobs"
cmake --install "$work/libzip-build"
log libzip

# OpenSSL: libcrypto (SHA-256, Ed25519) and libssl (curl's TLS), no apps,
# tests or docs.
(cd "$(srcdir openssl)" &&
   CC=gcc-posix ./Configure mingw64 --cross-compile-prefix="$host-" --prefix="$stage" --libdir=lib \
     no-shared no-module no-engine no-dso no-legacy no-tests no-ui-console no-comp \
     no-ts no-cms no-srp no-camellia no-idea no-seed no-sm2 no-sm3 no-sm4 \
     no-whirlpool no-mdc2 no-rc2 no-rc4 no-rc5 no-bf no-cast no-aria &&
   make -s -j"$jobs" build_generated &&
   make -s -j"$jobs" libcrypto.a libssl.a &&
   cp libcrypto.a libssl.a "$stage/lib/" && mkdir -p "$stage/include/openssl" &&
   cp include/openssl/*.h "$stage/include/openssl/")
log openssl

# libcurl over HTTP(S) only, TLS through OpenSSL: the same certificate check
# as on Linux, and one a test under Wine can see. No built-in CA bundle: the
# launcher asks for the Windows certificate store (CURLSSLOPT_NATIVE_CA).
cmake -S "$(srcdir curl)" -B "$work/curl-build" "${cmake_cross[@]}" \
  -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_WINDOWS_SSPI=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DENABLE_MANUAL=OFF -DCURL_STATICLIB=ON -DENABLE_UNIX_SOCKETS=OFF
cmake --build "$work/curl-build" -j"$jobs"
cmake --install "$work/curl-build"
log curl

# GoogleTest from Debian's source copy.
cmake -S /usr/src/googletest -B "$work/gtest-build" "${cmake_cross[@]}" \
  -Dgtest_disable_pthreads=OFF
cmake --build "$work/gtest-build" -j"$jobs"
cmake --install "$work/gtest-build"
log googletest

echo "$versions" >"$stage/SOURCES"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "done"
echo "$prefix" >&4
