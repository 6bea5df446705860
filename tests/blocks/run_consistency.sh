#!/usr/bin/env bash
# blocks_consistency: analyses the largest test executable of the build and
# checks its blocks against native llvm-objdump, function by function.
# Usage: run_consistency.sh <build dir> <checker.exe> [image.exe]
# (an image named on the command line is checked instead of the largest)
set -euo pipefail
BUILD="$1"
CHECKER="$2"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OBJDUMP="$(command -v llvm-objdump-14 || command -v llvm-objdump)"

IMAGE="${3:-}"
[ -n "$IMAGE" ] || IMAGE="$(find "$BUILD/tests" \( -path "$BUILD/tests/fixtures" -o -name 'consistency.*' -o -name wineprefix \) -prune \
         -o -name '*.exe' -type f -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)"
[ -n "$IMAGE" ] || { echo "no test executable found under $BUILD/tests" >&2; exit 1; }
echo "largest test executable: $IMAGE ($(stat -c %s "$IMAGE") bytes)"

WORK="$(mktemp -d "$BUILD/tests/blocks/consistency.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
cp "$IMAGE" "$WORK/image.exe"
PDB="${IMAGE%.exe}.pdb"
[ -f "$PDB" ] && cp "$PDB" "$WORK/image.pdb"
export QUARROW_BLOCKS_IMAGE="Z:$WORK/image.exe"

# Phase 1: the function list, from the image's PDB.
QUARROW_BLOCKS_FUNCTIONS_OUT="Z:$WORK/functions.txt" \
  "$ROOT/scripts/wine-run.sh" "$CHECKER" --gtest_filter=BlocksConsistency.ListFunctions
tr -d '\r' < "$WORK/functions.txt" > "$WORK/ranges.txt"
echo "functions: $(wc -l < "$WORK/ranges.txt")"

# Each function disassembled on its own, in parallel.
mkdir -p "$WORK/listings"
export OBJDUMP WORK
xargs -P "$(nproc)" -n 2 sh -c \
  '"$OBJDUMP" -d --no-show-raw-insn --start-address="$0" --stop-address="$1" "$WORK/image.exe" > "$WORK/listings/$0.txt"' \
  < "$WORK/ranges.txt"
find "$WORK/listings" -name '*.txt' -exec cat {} + > "$WORK/listing.txt"

# Phase 2: the check.
QUARROW_BLOCKS_LISTING="Z:$WORK/listing.txt" \
  "$ROOT/scripts/wine-run.sh" "$CHECKER" --gtest_filter=BlocksConsistency.BlocksOfTheLargestTestExecutableAgreeWithLlvmObjdump
