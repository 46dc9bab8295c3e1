#!/usr/bin/env bash
# Cross-builds qorm2.exe and its test programs for Windows x86-64 with mingw-w64:
#   scripts/build-windows.sh            # deps (cached), then build/windows/qorm2.exe and the tests
#   scripts/build-windows.sh deps       # only the libraries
#
# libsodium, libargon2 and OpenSSL (libcrypto only) are built as static mingw libraries
# from Debian's own source packages, fetched with `apt-get source` through a private apt
# configuration (its own sources list with deb-src lines, lists and cache), so the
# machine's apt set-up is left as it is. GoogleTest comes from /usr/src/googletest and fmt
# is used header-only from libfmt-dev. Each library is cached under
#   $QORM2_WIN_CACHE, else /var/cache/qorm2-win when writable, else ~/.cache/qorm2-win
# in a directory named <package>-<Debian version>-<digest of its build function>, so it
# is rebuilt only when Debian ships a new version or the way it is built changes.
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
triple=x86_64-w64-mingw32
jobs=$(nproc)
log() { echo "build-windows: $*" >&2; }

# ---- tools ---------------------------------------------------------------------------
need=(mingw-w64 dpkg-dev autoconf automake libtool cmake ninja-build pkg-config make perl googletest
      libfmt-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" != 0 ]; then
    log "missing packages: ${missing[*]} (run as root to install them)"
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The posix flavour of mingw-w64's gcc has std::thread and friends; the win32 one does not.
cc=$triple-gcc-posix
cxx=$triple-g++-posix
ar=$triple-ar
ranlib=$triple-ranlib

# ---- cache ---------------------------------------------------------------------------
pick_cache() {
  if [ -n "${QORM2_WIN_CACHE:-}" ]; then
    echo "$QORM2_WIN_CACHE"
  elif mkdir -p /var/cache/qorm2-win 2>/dev/null && [ -w /var/cache/qorm2-win ]; then
    echo /var/cache/qorm2-win
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/qorm2-win"
  fi
}
cache=$(pick_cache)
mkdir -p "$cache"
log "library cache: $cache"

# ---- private apt configuration for the Debian sources -------------------------------
apt_dir="$cache/apt"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# apt_config <name> <deb-src lines...> makes one private configuration and prints its options.
apt_config() {
  local dir="$apt_dir/$1"
  shift
  mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/parts" "$dir/prefs"
  printf '%s\n' "$@" >"$dir/sources.list"
  printf '%s\n' -o "Dir::Etc::SourceList=$dir/sources.list" -o "Dir::Etc::SourceParts=$dir/parts" \
    -o "Dir::Etc::PreferencesParts=$dir/prefs" -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir" \
    -o "Dir::Cache::archives=$dir/archives" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)"
}
mapfile -t bookworm_opts < <(apt_config bookworm \
  "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main" \
  "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main" \
  "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main")

# The source index is refreshed at most once a day; without a network the cached
# libraries are used as they are.
stamp="$apt_dir/bookworm/updated"
if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
  if apt-get "${bookworm_opts[@]}" update -qq >"$apt_dir/bookworm/update.log" 2>&1; then
    touch "$stamp"
  else
    log "could not refresh the Debian source index (see $apt_dir/bookworm/update.log)"
  fi
fi

# source_versions prints "<package> <version>" for each version of the given source
# packages in the index, newest first, package by package.
source_versions() {
  local package
  for package in "$@"; do
    apt-cache "${bookworm_opts[@]}" showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' |
      sort -u | while read -r v; do echo "$package $v"; done |
      sort -k2,2 -r --version-sort
  done
}

# fetch_source unpacks Debian's source of a package (with Debian's patches applied) into
# $work and prints the unpacked directory; it fails when the archive does not serve it.
fetch_source() {
  local package=$1 version=$2 work=$3
  rm -rf "$work" && mkdir -p "$work"
  if ! (cd "$work" && apt-get "${bookworm_opts[@]}" source -qq "$package=$version" >fetch.log 2>&1); then
    log "apt-get source $package=$version: $(grep -m1 -o 'Failed to fetch.*' "$work/fetch.log" || tail -1 "$work/fetch.log")"
    return 1
  fi
  find "$work" -mindepth 1 -maxdepth 1 -type d | head -1
}

# ---- libraries -------------------------------------------------------------------------
# Each build_<name> gets the unpacked source (or nothing), the output directory and a
# scratch directory.
# The Argon2 reference code comes from Debian's argon2 source package or, when the archive
# does not serve that package's files, from the copy of the same code that Debian's
# cryptsetup source package carries (lib/crypto_backend/argon2).
build_argon2() {
  local src=$1 out=$2 work=$3 f impl=opt.c
  if [ ! -e "$src/src/argon2.c" ]; then
    src="$src/lib/crypto_backend/argon2"
    mkdir -p "$src/src" "$src/include"
    ln -sf "$src"/*.c "$src"/*.h "$src/blake2" "$src/src/"
    ln -sf "$src/argon2.h" "$src/include/"
    impl=ref.c
  fi
  mkdir -p "$out/lib" "$out/include" "$work/obj"
  # opt.c needs only SSE2, which every x86-64 has.
  for f in argon2.c core.c blake2/blake2b.c thread.c encoding.c $impl; do
    "$cc" -O2 -I"$src/include" -I"$src/src" -c "$src/src/$f" -o "$work/obj/$(basename "$f" .c).o"
  done
  "$ar" rcs "$out/lib/libargon2.a" "$work"/obj/*.o
  cp "$src/include/argon2.h" "$out/include/"
}

build_libsodium() {
  local src=$1 out=$2 work=$3
  # Debian's tarball of libsodium is the release tag without a generated configure script.
  (cd "$src" && { [ -x configure ] || autoreconf -fi >"$work/autogen.log" 2>&1; } &&
    ./configure -q --host=$triple --prefix="$out" --disable-shared --enable-static \
      CC="$cc" AR="$ar" RANLIB="$ranlib" CFLAGS="-O2" >"$work/configure.log" 2>&1 &&
    make -s -j"$jobs" >"$work/make.log" 2>&1 && make -s install >>"$work/make.log" 2>&1) || {
    tail -n 40 "$work/configure.log" "$work/make.log" >&2
    return 1
  }
  rm -rf "$out/lib/pkgconfig" "$out/lib/libsodium.la"
}

build_openssl() {
  local src=$1 out=$2 work=$3
  # Only libcrypto, static, without modules, engines or tests, and without the algorithms
  # qorm2 never asks for (it fetches AES-256-GCM, ChaCha20-Poly1305, SHA-256/384 and
  # HKDF): 602 objects instead of 910. The make targets below build neither
  # libssl, nor the openssl program, nor the documentation.
  (cd "$src" &&
    ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$out" --libdir=lib \
      no-shared no-module no-engine no-dso no-tests no-legacy no-deprecated no-ui-console \
      no-aria no-bf no-blake2 no-camellia no-cast no-cmac no-cmp no-cms no-comp no-ct no-des \
      no-dh no-dsa no-ec no-gost no-idea no-md4 no-mdc2 no-ocb no-ocsp no-rc2 no-rc4 no-rc5 \
      no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-ts \
      no-whirlpool CC=gcc-posix >"$work/configure.log" 2>&1 &&
    make -s -j"$jobs" build_generated >"$work/make.log" 2>&1 &&
    make -s -j"$jobs" libcrypto.a >>"$work/make.log" 2>&1) || {
    tail -n 40 "$work/configure.log" "$work/make.log" >&2
    return 1
  }
  mkdir -p "$out/lib" "$out/include"
  cp "$src/libcrypto.a" "$out/lib/"
  cp -r "$src/include/openssl" "$out/include/"
  find "$out/include/openssl" -name '*.in' -delete
}

build_gtest() {
  local out=$2 work=$3
  cmake -S /usr/src/googletest -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$out" >"$work/configure.log"
  cmake --build "$work/build" >"$work/make.log"
  cmake --install "$work/build" >>"$work/make.log"
}

build_fmt() {
  local out=$2
  mkdir -p "$out/include" "$out/lib/cmake/fmt"
  cp -r /usr/include/fmt "$out/include/"
  # find_package(fmt) sees fmt as a header-only library; there is no compiled libfmt for mingw.
  cat >"$out/lib/cmake/fmt/fmt-config.cmake" <<'CONFIG'
get_filename_component(_fmt_include "${CMAKE_CURRENT_LIST_DIR}/../../../include" ABSOLUTE)
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_fmt_include}" INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt-header-only)
endif()
CONFIG
}

# build_into runs build_<name> into a cache directory and marks it finished.
build_into() {
  local name=$1 dir=$2 src=$3 start=$SECONDS
  rm -rf "$dir" && mkdir -p "$dir" "$cache/work/$name"
  if ! "build_$name" "$src" "$dir" "$cache/work/$name"; then
    log "building ${dir##*/} failed"
    exit 1
  fi
  rm -rf "$cache/work/$name"
  echo "$((SECONDS - start))" >"$dir/.done"
  log "${dir##*/} built in $((SECONDS - start)) s"
}

# recipe prints a short digest of how a library is built, so that a changed build
# function gets a new cache directory instead of reusing an old build.
recipe() { declare -f "build_$1" | sha256sum | cut -c1-8; }

# cached_source prints the cache directory of a library built from a Debian source
# package, building it first when no finished build of that version is cached.
cached_source() {
  local name=$1 package version src candidates dir tag
  shift
  tag=$(recipe "$name")
  candidates=$(source_versions "$@")
  if [ -z "$candidates" ]; then
    # No index (offline): the newest finished build in the cache.
    dir=$(find "$cache" -maxdepth 1 -name "$name-*" -type d -exec test -e '{}/.done' ';' -print | sort -V | tail -1)
    [ -n "$dir" ] || { log "no source index for $* and nothing cached"; exit 1; }
    echo "$dir"
    return
  fi
  # The first version whose build is cached or whose source the archive serves.
  while read -r package version; do
    dir="$cache/$name-$version-$tag"
    [ "$package" = "$name" ] || dir="$cache/$name-$package-$version-$tag"
    if [ -e "$dir/.done" ]; then
      echo "$dir"
      return
    fi
    if src=$(fetch_source "$package" "$version" "$cache/work/$name"); then
      log "building $name from $package $version for $triple (not in the cache)"
      build_into "$name" "$dir" "$src" >&2
      echo "$dir"
      return
    fi
  done <<<"$candidates"
  log "no source of $* could be fetched"
  exit 1
}

# cached_local does the same for what comes from an installed Debian package.
cached_local() {
  local name=$1 dir
  dir="$cache/$name-$(dpkg-query -W -f='${Version}' "$2")-$(recipe "$name")"
  if [ ! -e "$dir/.done" ]; then
    rm -rf "$cache/work/$name"
    build_into "$name" "$dir" "" >&2
  fi
  echo "$dir"
}

argon2_dir=$(cached_source argon2 argon2 cryptsetup)
sodium_dir=$(cached_source libsodium libsodium)
openssl_dir=$(cached_source openssl openssl)
gtest_dir=$(cached_local gtest googletest)
fmt_dir=$(cached_local fmt libfmt-dev)
dirs=("$argon2_dir" "$sodium_dir" "$openssl_dir" "$gtest_dir" "$fmt_dir")
log "libraries: ${dirs[*]##*/}"

# ---- one prefix for the build -----------------------------------------------------------
prefix="$root/build/windows-deps"
rm -rf "$prefix"
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
# Copies keep their times, so a new prefix of the same libraries rebuilds nothing.
for d in "${dirs[@]}"; do
  cp -rp "$d/include/." "$prefix/include/"
  cp -rp "$d/lib/." "$prefix/lib/"
done
# libsodium carries its own copy of the reference Argon2 code under the same global names
# as libargon2; both go into one static program, so libsodium's copy is renamed.
defined() { $triple-nm -g --defined-only "$1" 2>/dev/null | awk 'NF==3 {print $3}' | sort -u; }
comm -12 <(defined "$argon2_dir/lib/libargon2.a") <(defined "$sodium_dir/lib/libsodium.a") |
  awk '{print $1, "qorm2_sodium_" $1}' >"$prefix/sodium-renames.txt"
$triple-objcopy --redefine-syms="$prefix/sodium-renames.txt" "$sodium_dir/lib/libsodium.a" \
  "$prefix/lib/libsodium.a"
touch -r "$sodium_dir/lib/libsodium.a" "$prefix/lib/libsodium.a"
cat >"$prefix/lib/pkgconfig/libsodium.pc" <<EOF
Name: libsodium
Description: libsodium, static for $triple
Version: $(v=${sodium_dir##*/libsodium-} && echo "${v%-*}")
Cflags: -I$prefix/include -DSODIUM_STATIC
Libs: -L$prefix/lib -lsodium
EOF
cat >"$prefix/lib/pkgconfig/libargon2.pc" <<EOF
Name: libargon2
Description: libargon2, static for $triple
Version: $(v=${argon2_dir##*/argon2-} && echo "${v%-*}")
Cflags: -I$prefix/include
Libs: -L$prefix/lib -largon2
EOF
if [ "${1:-}" = deps ]; then exit 0; fi

# ---- the program and its tests -------------------------------------------------------------
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S "$root" -B "$root/build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQORM2_WINDOWS_PREFIX="$prefix" \
  -DQORM2_WERROR=$werror >/dev/null
cmake --build "$root/build/windows"
log "built $root/build/windows/qorm2.exe"
