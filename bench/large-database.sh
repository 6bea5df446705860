#!/usr/bin/env bash
# A merged coverage database past 1 GiB (bench_large_database), then checked
# again by the native sqlite3: integrity_check must say "ok". Needs several
# GiB of memory and a few GiB of disk; takes minutes.
#   bench/large-database.sh [BUILD_DIR] [OUTDIR] [blocks per input]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build}"; out="${2:-$build/large-database}"; blocks="${3:-120000}"
mkdir -p "$out"
bash "$here/../scripts/wine-run.sh" "$build/bench/bench_large_database.exe" "$out" "$blocks"
start=$(date +%s.%N)
check="$(sqlite3 -readonly "$out/merged.hitdb" 'PRAGMA integrity_check;')"
echo "native sqlite3 integrity_check: $(echo "$(date +%s.%N) - $start" | bc) s: $check"
[ "$check" = ok ] || { echo "FAIL"; exit 1; }
echo "PASS: $(stat -c %s "$out/merged.hitdb") bytes"
