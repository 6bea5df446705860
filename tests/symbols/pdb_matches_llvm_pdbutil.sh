#!/usr/bin/env bash
# Compares what quarrow's PDB reader enumerates (pdb_dump.exe under Wine) with
# what llvm-pdbutil reports for the same PDBs: procedures (module, section,
# offset, length, name), public functions without a procedure, and every
# line entry (section, offset, line, file).
# usage: pdb_matches_llvm_pdbutil.sh WINE_RUN PDB_DUMP_EXE LLVM_PDBUTIL PDB...
set -euo pipefail
wine_run=$1 dump=$2 pdbutil=$3
shift 3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
for pdb in "$@"; do
  name="$(basename "$pdb")"
  "$pdbutil" dump -modules -symbols -publics -l "$pdb" | perl "$here/llvm_pdbutil_normalize.pl" | LC_ALL=C sort > "$work/$name.expected"
  "$wine_run" "$dump" "$pdb" | tr -d '\r' | LC_ALL=C sort > "$work/$name.actual"
  procs=$(grep -c '^F ' "$work/$name.expected" || true)
  lines=$(grep -c '^L ' "$work/$name.expected" || true)
  if [ "$procs" -eq 0 ] || [ "$lines" -eq 0 ]; then
    echo "FAIL $name: llvm-pdbutil reported $procs procedures and $lines lines"
    failed=1
  elif diff -u "$work/$name.expected" "$work/$name.actual" > "$work/$name.diff"; then
    echo "ok   $name: $procs procedures, $lines line entries"
  else
    echo "FAIL $name: differs from llvm-pdbutil (- llvm-pdbutil, + quarrow):"
    head -40 "$work/$name.diff"
    failed=1
  fi
done
exit $failed
