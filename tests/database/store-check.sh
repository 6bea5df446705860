#!/usr/bin/env bash
# Runs the store tests under Wine, then checks the database they saved with
# the native sqlite3 shell: integrity and foreign keys must print only "ok".
set -euo pipefail
wine_run="$1"; program="$2"; check_dir="$3"
rm -rf "$check_dir"
mkdir -p "$check_dir"
QUARROW_DB_CHECK_DIR="$check_dir" "$wine_run" "$program"
db="$check_dir/saved.hitdb"
[ -f "$db" ] || { echo "store-check: the tests saved no database at $db" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "store-check: sqlite3 is not installed" >&2; exit 1; }
out="$(sqlite3 "$db" "PRAGMA integrity_check; PRAGMA foreign_key_check")"
if [ "$out" != "ok" ]; then
  echo "store-check: sqlite3 reported on $db:" >&2
  printf '%s\n' "$out" >&2
  exit 1
fi
tables="$(sqlite3 "$db" "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rowid)")"
expected="metadata modules files functions basic_blocks source_locations line_coverage function_coverage coverage_metrics"
if [ "$tables" != "$expected" ]; then
  echo "store-check: tables are '$tables', expected '$expected'" >&2
  exit 1
fi
echo "store-check: sqlite3 integrity_check and foreign_key_check: ok"
