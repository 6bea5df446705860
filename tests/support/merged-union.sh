#!/usr/bin/env bash
# merged-union.sh MERGED INPUT_A INPUT_B [SCHEMA_FROM]
# A merge of two recordings of the same builds, checked with the native
# sqlite3 against its inputs: integrity and foreign keys "ok", the schema of
# SCHEMA_FROM (a database made by Create) when given, the blocks with their
# hits added, every other recorded table the union of both inputs, and the
# line coverage from its own blocks and locations.
set -euo pipefail
merged="$1"; a="$2"; b="$3"; schema_from="${4:-}"
fail() { echo "merged-union: $(basename "$merged"): $*" >&2; exit 1; }
command -v sqlite3 >/dev/null || fail "sqlite3 is not installed"
checks="$(sqlite3 "$merged" 'PRAGMA integrity_check; PRAGMA foreign_key_check;')"
[ "$checks" = ok ] || fail "sqlite3 checks printed: $checks"
if [ -n "$schema_from" ]; then
  schema="SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid"
  [ "$(sqlite3 "$merged" "$schema")" = "$(sqlite3 "$schema_from" "$schema")" ] ||
    fail "the schema is not the one Create writes"
fi
attach="ATTACH '$a' AS a; ATTACH '$b' AS b;"
same() {
  local label="$1" expected="$2" actual="$3" result
  result="$(sqlite3 "$merged" "$attach
    SELECT (SELECT COUNT(*) FROM ($expected)) || ' ' || (SELECT COUNT(*) FROM ($actual)) || ' ' ||
           (SELECT COUNT(*) FROM (SELECT * FROM ($expected) EXCEPT SELECT * FROM ($actual))) || ' ' ||
           (SELECT COUNT(*) FROM (SELECT * FROM ($actual) EXCEPT SELECT * FROM ($expected)));")"
  set -- $result
  [ "$1" = "$2" ] && [ "$3" = 0 ] && [ "$4" = 0 ] && [ "$1" -gt 0 ] ||
    fail "$label differs (expected rows $1, actual $2, missing $3, extra $4)"
  echo "merged-union: $(basename "$merged"): $label: $1 rows equal"
}
same basic_blocks \
  "SELECT module_path, start_address, end_address, size, instruction_count, function_start_address, SUM(hit_count)
   FROM (SELECT * FROM a.basic_blocks UNION ALL SELECT * FROM b.basic_blocks) GROUP BY module_path, start_address" \
  "SELECT * FROM main.basic_blocks"
same source_locations "SELECT * FROM a.source_locations UNION SELECT * FROM b.source_locations" \
  "SELECT * FROM main.source_locations"
same functions "SELECT * FROM a.functions UNION SELECT * FROM b.functions" "SELECT * FROM main.functions"
same files "SELECT * FROM a.files UNION SELECT * FROM b.files" "SELECT * FROM main.files"
same modules "SELECT * FROM a.modules UNION SELECT * FROM b.modules" "SELECT * FROM main.modules"
same line_coverage \
  "SELECT file_path, line_number, SUM(h), 1 FROM (
     SELECT DISTINCT s.file_path, s.line_number, bb.module_path, bb.start_address, bb.hit_count AS h
     FROM main.source_locations s JOIN main.basic_blocks bb
       ON bb.module_path = s.module_path AND bb.start_address = s.block_start_address) GROUP BY 1, 2" \
  "SELECT * FROM main.line_coverage"
