#!/usr/bin/env bash
# Sets up a Debian 12 machine to build and test quarrow: Debian packages,
# deb-src entries, the third-party libraries built for x86_64-w64-mingw32
# from Debian's own source packages, and the Node packages of web/ and tests/.
# Idempotent: run again, it only does what is missing. Run as root.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUARROW_BUILD_DIR:-$ROOT/build}"
DEPS="${QUARROW_DEPS_PREFIX:-$BUILD/deps}"
SRC="$BUILD/deps-src"
TARGET=x86_64-w64-mingw32
JOBS="$(nproc)"

log() { echo "setup: $*"; }

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  clang lld llvm g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine
  cmake ninja-build tcl googletest sqlite3 dpkg-dev make pkg-config
  lcov gcovr libxml2-utils nodejs npm chromium lldb-14
  # 32-bit programs: Debian's 32-bit Wine runs them in the 64-bit prefix,
  # and the i686 tool chain builds libquarrow32 and the 32-bit fixtures.
  wine32:i386 gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix mingw-w64-i686-dev
)

# wine32 is an i386 package.
added_arch=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
  added_arch=1
fi

# Debian's nodejs may clash with a Node.js already on the machine; keep the one there.
have_node=0
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  have_node=1
fi
missing=()
for p in "${PACKAGES[@]}"; do
  case "$p" in nodejs|npm) [ "$have_node" -eq 1 ] && continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# deb-src entries mirroring the machine's own Debian sources.
have_src=0
if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
  have_src=1
fi
added_src=0
if [ "$have_src" -eq 0 ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      | $SUDO tee /etc/apt/sources.list.d/quarrow-debian-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      | $SUDO tee /etc/apt/sources.list.d/quarrow-debian-src.list >/dev/null
  fi
  added_src=1
fi

if [ "${#missing[@]}" -gt 0 ] || [ "$added_src" -eq 1 ] || [ "$added_arch" -eq 1 ] || [ ! -d /var/lib/apt/lists ] || \
   ! ls /var/lib/apt/lists/*Sources* >/dev/null 2>&1; then
  log "apt-get update"
  $SUDO apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

G=/usr/lib/gcc/$TARGET/12-posix
[ -d "$G" ] || { echo "setup: $G missing (g++-mingw-w64-x86-64-posix)" >&2; exit 1; }
[ -d /usr/lib/gcc/i686-w64-mingw32/12-posix/include/c++ ] || \
  { echo "setup: the i686 mingw tool chain is missing (g++-mingw-w64-i686-posix)" >&2; exit 1; }

mkdir -p "$DEPS" "$SRC"
TOOLCHAIN="$ROOT/cmake/toolchain-mingw-clang.cmake"

fetch_source() { # package -> prints the unpacked source folder
  local pkg="$1"
  local dir
  dir="$(find "$SRC/$pkg" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n1 || true)"
  if [ -z "$dir" ]; then
    rm -rf "$SRC/$pkg"; mkdir -p "$SRC/$pkg"
    (cd "$SRC/$pkg" && apt-get source -qq "$pkg" >/dev/null 2>&1) || \
      (cd "$SRC/$pkg" && apt-get source "$pkg" >&2)
    dir="$(find "$SRC/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  fi
  echo "$dir"
}

stamp() { echo "$DEPS/.built-$1"; }

cmake_dep() { # name source-dir extra-args...
  local name="$1" dir="$2"; shift 2
  cmake -S "$dir" -B "$SRC/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$DEPS" -DQUARROW_DEPS_PREFIX="$DEPS" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$SRC/build-$name.log" 2>&1 || { cat "$SRC/build-$name.log" >&2; return 1; }
  cmake --build "$SRC/build-$name" -j "$JOBS" >>"$SRC/build-$name.log" 2>&1 || { cat "$SRC/build-$name.log" >&2; return 1; }
  cmake --install "$SRC/build-$name" >>"$SRC/build-$name.log" 2>&1
}

build_fmt() {
  local d; d="$(fetch_source fmtlib)"
  cmake_dep fmt "$d" -DFMT_TEST=OFF -DFMT_DOC=OFF
}
build_spdlog() {
  local d; d="$(fetch_source spdlog)"
  cmake_dep spdlog "$d" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_WCHAR_SUPPORT=OFF -DCMAKE_PREFIX_PATH="$DEPS"
}
build_yamlcpp() {
  local d; d="$(fetch_source yaml-cpp)"
  cmake_dep yaml-cpp "$d" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
}
build_pugixml() {
  local d; d="$(fetch_source pugixml)"
  cmake_dep pugixml "$d" -DPUGIXML_BUILD_TESTS=OFF
}
build_json() {
  local d; d="$(fetch_source nlohmann-json3)"
  cmake_dep json "$d" -DJSON_BuildTests=OFF -DJSON_Install=ON
}
build_cli11() {
  local d; d="$(fetch_source cli11)"
  cmake_dep cli11 "$d" -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF
}
build_capstone() {
  local d; d="$(fetch_source capstone)"
  cmake_dep capstone "$d" -DCAPSTONE_BUILD_TESTS=OFF -DCAPSTONE_BUILD_SHARED=OFF -DCAPSTONE_BUILD_STATIC=ON \
    -DCAPSTONE_BUILD_CSTOOL=OFF -DCAPSTONE_ARCHITECTURE_DEFAULT=OFF -DCAPSTONE_X86_SUPPORT=ON -DCAPSTONE_ARM64_SUPPORT=ON
}
build_sqlite() {
  local d; d="$(fetch_source sqlite3)"
  if [ ! -f "$d/sqlite3.c" ]; then
    (cd "$d" && { [ -f Makefile ] || ./configure >"$SRC/sqlite-configure.log" 2>&1; } && make sqlite3.c >"$SRC/sqlite-make.log" 2>&1)
  fi
  mkdir -p "$DEPS/include" "$DEPS/lib" "$SRC/build-sqlite"
  cp "$d/sqlite3.h" "$d/sqlite3ext.h" "$DEPS/include/"
  clang --target=$TARGET -O2 -gcodeview -c "$d/sqlite3.c" -o "$SRC/build-sqlite/sqlite3.o" \
    -DSQLITE_OMIT_LOAD_EXTENSION=1 -DSQLITE_USE_URI=0 -DSQLITE_DQS=0 -DSQLITE_THREADSAFE=1 \
    -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -DSQLITE_ENABLE_COLUMN_METADATA=0 -DSQLITE_OMIT_DEPRECATED=1 \
    -DSQLITE_DEFAULT_MEMSTATUS=0 -DSQLITE_WIN32_MALLOC=0
  llvm-ar rcs "$DEPS/lib/libsqlite3.a" "$SRC/build-sqlite/sqlite3.o"
}

for dep in fmt spdlog yamlcpp pugixml json cli11 capstone sqlite; do
  if [ ! -f "$(stamp $dep)" ]; then
    log "building $dep for $TARGET"
    "build_$dep"
    touch "$(stamp $dep)"
  fi
done

# Node packages (exact versions from package-lock.json files).
for dir in "$ROOT/web" "$ROOT/tests/node"; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      log "npm ci in ${dir#$ROOT/}"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done

log "ready (dependencies in $DEPS)"
