#!/usr/bin/env bash
# same-databases.sh EXPECTED ACTUAL [SET_TABLE...]
# Two coverage databases hold the same content, as the native sqlite3 reads
# them: both pass integrity_check and foreign_key_check, their schema entries
# (type, name, table and SQL text) are equal and in the same order, and every
# table holds the same rows: compared with their rowids, in rowid order, each
# value quoted with its type (the SET_TABLEs as sets of rows, without rowids).
# The metadata's creation_time and last_update_time are compared by presence.
set -euo pipefail
expected="$1"; actual="$2"; shift 2
sets=" $* "
fail() { echo "same-databases: $(basename "$actual"): $*" >&2; exit 1; }
command -v sqlite3 >/dev/null || fail "sqlite3 is not installed"
for db in "$expected" "$actual"; do
  [ -f "$db" ] || fail "no database at $db"
  checks="$(sqlite3 "$db" 'PRAGMA integrity_check; PRAGMA foreign_key_check;')"
  [ "$checks" = ok ] || fail "sqlite3 checks of $(basename "$db") printed: $checks"
done
quoted() { sqlite3 -cmd '.mode quote' "$1" "$2"; }
compare() {
  local label="$1" a="$2" b="$3"
  if [ "$a" != "$b" ]; then
    diff <(printf '%s\n' "$a") <(printf '%s\n' "$b") | head -n 8 >&2 || true
    fail "$label differs from $(basename "$expected")"
  fi
}
schema="SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid"
compare "the schema" "$(quoted "$expected" "$schema")" "$(quoted "$actual" "$schema")"
for table in $(sqlite3 "$expected" "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"); do
  if [ "$table" = metadata ]; then
    sql="SELECT rowid, key, CASE WHEN key IN ('creation_time', 'last_update_time') THEN 'a time'
                             ELSE value END FROM metadata ORDER BY rowid"
    a="$(quoted "$expected" "$sql")"; b="$(quoted "$actual" "$sql")"
  elif [[ "$sets" == *" $table "* ]]; then
    a="$(quoted "$expected" "SELECT * FROM $table" | LC_ALL=C sort)"
    b="$(quoted "$actual" "SELECT * FROM $table" | LC_ALL=C sort)"
  else
    sql="SELECT rowid, * FROM $table ORDER BY rowid"
    a="$(quoted "$expected" "$sql")"; b="$(quoted "$actual" "$sql")"
  fi
  compare "table $table" "$a" "$b"
  echo "same-databases: $(basename "$actual"): $table: $(printf '%s' "$a" | grep -c '' || true) rows equal"
done
