#!/usr/bin/env bash
# Runs the database-images program under Wine, then compares what it left
# with the native sqlite3: each NAME-image.hitdb (rows written in one step)
# against NAME-sql.hitdb (the same rows through the SQL statements), table
# by table and row by row; and the merged database against its two inputs
# (blocks with their hits added, every other table the union of both).
#   images-check.sh WINE_RUN PROGRAM OUTDIR
set -euo pipefail
wine_run="$1"; program="$2"; out="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fail() { echo "images-check: $*" >&2; exit 1; }
command -v sqlite3 >/dev/null || fail "sqlite3 is not installed"
rm -rf "$out"; mkdir -p "$out"
QUARROW_IMAGES_DIR="$out" "$wine_run" "$program"

for name in ordered shuffled wide toowide module; do
  bash "$here/../support/same-databases.sh" "$out/$name-sql.hitdb" "$out/$name-image.hitdb"
done

merged="$out/merged.hitdb"
checks="$(sqlite3 "$merged" 'PRAGMA integrity_check; PRAGMA foreign_key_check;')"
[ "$checks" = ok ] || fail "merged.hitdb: sqlite3 checks printed: $checks"
schema="SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid"
[ "$(sqlite3 "$merged" "$schema")" = "$(sqlite3 "$out/module-sql.hitdb" "$schema")" ] ||
  fail "merged.hitdb: the schema is not the one Create writes"
attach="ATTACH '$out/merge-a.hitdb' AS a; ATTACH '$out/merge-b.hitdb' AS b;"
same() {
  local label="$1" expected="$2" actual="$3" result
  result="$(sqlite3 "$merged" "$attach
    SELECT (SELECT COUNT(*) FROM ($expected)) || ' ' || (SELECT COUNT(*) FROM ($actual)) || ' ' ||
           (SELECT COUNT(*) FROM (SELECT * FROM ($expected) EXCEPT SELECT * FROM ($actual))) || ' ' ||
           (SELECT COUNT(*) FROM (SELECT * FROM ($actual) EXCEPT SELECT * FROM ($expected)));")"
  set -- $result
  [ "$1" = "$2" ] && [ "$3" = 0 ] && [ "$4" = 0 ] && [ "$1" -gt 0 ] ||
    fail "merged.hitdb: $label differs (expected rows $1, actual $2, missing $3, extra $4)"
  echo "images-check: merged.hitdb: $label: $1 rows equal"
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
echo "PASS: database images"
