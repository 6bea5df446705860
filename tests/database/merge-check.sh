#!/usr/bin/env bash
# Runs the merger's tests under Wine, then checks every database they left in
# the output folder with the native sqlite3 shell: integrity and foreign keys
# must print only "ok".
#   merge-check.sh WINE_RUN PROGRAM OUTDIR
set -euo pipefail
wine_run="$1"; program="$2"; out="$3"
rm -rf "$out"; mkdir -p "$out"
QUARROW_EXPORT_OUT="$out" "$wine_run" "$program"

fail() { echo "merge-check: $*" >&2; exit 1; }
command -v sqlite3 >/dev/null || fail "sqlite3 is not installed"
shopt -s nullglob
dbs=("$out"/*.hitdb)
[ "${#dbs[@]}" -gt 0 ] || fail "no merged database was written"
for db in "${dbs[@]}"; do
  result="$(sqlite3 "$db" 'PRAGMA integrity_check; PRAGMA foreign_key_check;')"
  [ "$result" = "ok" ] || fail "sqlite3 checks of $(basename "$db") printed: $result"
  echo "sqlite3: $(basename "$db") ok"
done
echo "PASS: merge"
