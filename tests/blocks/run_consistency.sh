#!/usr/bin/env bash
# blocks_consistency: analyses the largest test executable of the build and
# checks its blocks against native llvm-objdump.
# Usage: run_consistency.sh <build dir> <checker.exe> [image.exe]
# (an image named on the command line is checked instead of the largest)
#
# One linear `llvm-objdump -d` of the whole image serves every function whose
# start it lists as an instruction: a linear sweep that passes through an
# address decodes onwards exactly as a disassembly started there. Functions
# whose start the sweep missed (it lost step in data, such as a jump table
# placed after the previous function) are disassembled on their own.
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

"$OBJDUMP" -d --no-show-raw-insn "$WORK/image.exe" > "$WORK/linear.txt"
# Functions whose start is not an instruction of the linear listing.
awk 'NR == FNR { if (match($0, /^ *[0-9a-f]+:/)) { a = substr($0, RSTART, RLENGTH - 1); gsub(/ /, "", a); seen[a] = 1 } next }
     { s = $1; sub(/^0x/, "", s); if (!(s in seen)) print $1, $2 }' "$WORK/linear.txt" "$WORK/ranges.txt" > "$WORK/desynced.txt"
echo "functions: $(wc -l < "$WORK/ranges.txt"), disassembled on their own: $(wc -l < "$WORK/desynced.txt")"

mkdir -p "$WORK/listings"
export OBJDUMP WORK
xargs -r -P "$(nproc)" -n 2 sh -c \
  '"$OBJDUMP" -d --no-show-raw-insn --start-address="$0" --stop-address="$1" "$WORK/image.exe" > "$WORK/listings/$0.txt"' \
  < "$WORK/desynced.txt"
find "$WORK/listings" -name '*.txt' -exec cat {} + > "$WORK/separate.txt"

# Phase 2: the check.
QUARROW_BLOCKS_LISTING="Z:$WORK/linear.txt" QUARROW_BLOCKS_SEPARATE_LISTING="Z:$WORK/separate.txt" \
QUARROW_BLOCKS_SEPARATE_FUNCTIONS="Z:$WORK/desynced.txt" \
  "$ROOT/scripts/wine-run.sh" "$CHECKER" --gtest_filter=BlocksConsistency.BlocksOfTheLargestTestExecutableAgreeWithLlvmObjdump
