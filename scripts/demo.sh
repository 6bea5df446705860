#!/usr/bin/env bash
# Sets the machine up, builds quarrow and runs its main job.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-clang.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

# The measure run does not exist yet: show what is built.
echo
echo "demo: built for x86_64 Windows (run under Wine with scripts/wine-run.sh):"
find build -maxdepth 3 \( -name '*.exe' -o -name '*.dll' \) -not -path '*/CMakeFiles/*' -not -path '*/wineprefix/*' \
  | sort | sed 's/^/  /'
echo
echo "demo: the sample program, run under Wine:"
bash scripts/wine-run.sh build/tests/fixtures/hello.exe sample run
