#!/usr/bin/env bash
# Runs the generated-database program under Wine, then checks what it left
# with SQL of its own run by the native sqlite3 shell: every derived table of
# the computed database, and every table of the merged one (against its two
# inputs), equal row for row; integrity and foreign keys "ok".
#   derived-check.sh WINE_RUN PROGRAM OUTDIR
set -euo pipefail
wine_run="$1"; program="$2"; out="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fail() { echo "derived-check: $*" >&2; exit 1; }
command -v sqlite3 >/dev/null || fail "sqlite3 is not installed"
rm -rf "$out"; mkdir -p "$out"
QUARROW_DERIVED_DIR="$out" "$wine_run" "$program"

# same DB LABEL EXPECTED ACTUAL [ATTACHES]: the two queries give the same rows
# (as multisets: each side's rows counted, the difference both ways empty).
same() {
  local db="$1" label="$2" expected="$3" actual="$4" attach="${5:-}"
  local result
  result="$(sqlite3 "$db" "$attach
    SELECT (SELECT COUNT(*) FROM ($expected)) || ' ' || (SELECT COUNT(*) FROM ($actual)) || ' ' ||
           (SELECT COUNT(*) FROM (SELECT * FROM ($expected) EXCEPT SELECT * FROM ($actual))) || ' ' ||
           (SELECT COUNT(*) FROM (SELECT * FROM ($actual) EXCEPT SELECT * FROM ($expected)));")"
  set -- $result
  [ "$1" = "$2" ] && [ "$3" = 0 ] && [ "$4" = 0 ] && [ "$1" -gt 0 ] ||
    fail "$(basename "$db"): $label differs (expected rows $1, actual $2, missing $3, extra $4)"
  echo "sqlite3: $(basename "$db"): $label: $1 rows equal"
}

# The derived tables of one database, from its own blocks and locations.
check_derived() {
  local db="$1"
  local checks
  checks="$(sqlite3 "$db" 'PRAGMA integrity_check; PRAGMA foreign_key_check;')"
  [ "$checks" = ok ] || fail "$(basename "$db"): sqlite3 checks printed: $checks"
  same "$db" line_coverage \
    "SELECT file_path, line_number, SUM(h), 1 FROM (
       SELECT DISTINCT s.file_path, s.line_number, b.module_path, b.start_address, b.hit_count AS h
       FROM source_locations s, basic_blocks b
       WHERE b.module_path = s.module_path AND b.start_address = s.block_start_address) GROUP BY 1, 2" \
    "SELECT file_path, line_number, execution_count, is_executable FROM line_coverage"
  same "$db" function_coverage \
    "WITH c AS (SELECT s.file_path AS fp, f.name AS fn, s.line_number AS ln, b.hit_count AS hc
                FROM functions f, basic_blocks b, source_locations s
                WHERE b.module_path = f.module_path AND b.function_start_address = f.start_address
                  AND s.module_path = b.module_path AND s.block_start_address = b.start_address AND length(f.name) > 0)
     SELECT fp, fn, MIN(ln), MAX(ln), MAX(hc) FROM c GROUP BY fp, fn" \
    "SELECT file_path, function_name, start_line, end_line, hit_count FROM function_coverage"
  same "$db" coverage_metrics \
    "SELECT 'total_basic_blocks', (SELECT COUNT(*) FROM basic_blocks)
     UNION ALL SELECT 'covered_basic_blocks', (SELECT COUNT(*) FROM basic_blocks WHERE hit_count >= 1)
     UNION ALL SELECT 'total_functions', (SELECT COUNT(*) FROM functions)
     UNION ALL SELECT 'covered_functions', (SELECT COUNT(*) FROM (SELECT module_path, function_start_address
               FROM basic_blocks WHERE hit_count >= 1 AND function_start_address >= 1 GROUP BY 1, 2))
     UNION ALL SELECT 'total_source_files', (SELECT COUNT(*) FROM files)
     UNION ALL SELECT 'total_lines', (SELECT COUNT(*) FROM (SELECT file_path, line_number FROM source_locations GROUP BY 1, 2))
     UNION ALL SELECT 'covered_lines', (SELECT COUNT(*) FROM (SELECT s.file_path, s.line_number FROM source_locations s
               JOIN basic_blocks b ON b.module_path = s.module_path AND b.start_address = s.block_start_address
               WHERE b.hit_count >= 1 GROUP BY 1, 2))
     UNION ALL SELECT 'total_hits', (SELECT TOTAL(hit_count) FROM basic_blocks)" \
    "SELECT key, CAST(value AS INTEGER) FROM coverage_metrics"
}

check_derived "$out/compute.hitdb"
check_derived "$out/merge-a.hitdb"
check_derived "$out/merge-b.hitdb"
check_derived "$out/merged.hitdb"

# The merged tables from the two inputs: blocks with their hits added, every
# other table the union of both.
bash "$here/../support/merged-union.sh" "$out/merged.hitdb" "$out/merge-a.hitdb" "$out/merge-b.hitdb"
echo "PASS: derived tables"
