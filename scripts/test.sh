#!/usr/bin/env bash
# Sets the machine up (idempotent), builds everything in build/ and runs every
# test with ctest under Wine. Run again later with: ctest --test-dir build
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh

JOBS="$(nproc)"
cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-clang.cmake" \
  -DQUARROW_TEST_AREAS="" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"

echo "test.sh: $(wine64 --version 2>/dev/null || wine --version) runs the tests"
bash scripts/wine-run.sh --prefix-only
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 900
