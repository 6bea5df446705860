#!/usr/bin/env bash
# Runs the coverage tracker tests under Wine, then checks the database that
# RecordHitsThenSave saved with the native sqlite3 against the markers of the
# fixture source: every block located on a "// hit N" line has hit_count N,
# every block located on a "// miss" line has 0, and the hits add up.
set -euo pipefail
wine_run="$1"; program="$2"; check_dir="$3"; source="$4"
rm -rf "$check_dir"
mkdir -p "$check_dir"
QUARROW_TRACKER_CHECK_DIR="$check_dir" "$wine_run" "$program"
db="$check_dir/hits.hitdb"
[ -f "$db" ] || { echo "tracker-check: the tests saved no database at $db" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "tracker-check: sqlite3 is not installed" >&2; exit 1; }
file="$(basename "$source")"

# The distinct hit counts of the blocks located on one line of the source.
counts_on_line() {
  sqlite3 "$db" "SELECT group_concat(c, ' ') FROM (SELECT DISTINCT b.hit_count AS c
      FROM basic_blocks b JOIN source_locations s
        ON s.module_path = b.module_path AND s.block_start_address = b.start_address
      WHERE (s.file_path LIKE '%/$file' OR s.file_path LIKE '%\\$file') AND s.line_number = $1 ORDER BY c)"
}

failures=0
total=0
marked=0
while IFS= read -r entry; do
  line="${entry%%:*}"; text="${entry#*:}"
  if [[ "$text" =~ //\ hit\ ([0-9]+)[[:space:]]*$ ]]; then
    want="${BASH_REMATCH[1]}"; total=$((total + want))
  elif [[ "$text" =~ //\ miss[[:space:]]*$ ]]; then
    want=0
  else
    continue
  fi
  marked=$((marked + 1))
  got="$(counts_on_line "$line")"
  if [ "$got" != "$want" ]; then
    echo "tracker-check: $file:$line: blocks have hit counts '$got', the marker says $want" >&2
    failures=$((failures + 1))
  fi
done < <(grep -n '// \(hit [0-9]\+\|miss\)[[:space:]]*$' "$source")

[ "$marked" -gt 0 ] || { echo "tracker-check: no markers in $source" >&2; exit 1; }
sum="$(sqlite3 "$db" "SELECT total(hit_count) FROM basic_blocks")"
if [ "${sum%.0}" != "$total" ]; then
  echo "tracker-check: the blocks hold $sum hits in all, the markers $total" >&2
  failures=$((failures + 1))
fi
out="$(sqlite3 "$db" "PRAGMA integrity_check; PRAGMA foreign_key_check")"
if [ "$out" != "ok" ]; then
  echo "tracker-check: sqlite3 reported on $db:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "tracker-check: $marked marked lines agree with basic_blocks.hit_count ($total hits)"

# The fixture modules' databases against the row-by-row write path's (the
# derived tables as sets of rows: the per-file SQL writes them in its own
# order), and a merge of two of them against its inputs.
support="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)"
equal="$check_dir/equal"
for name in tracker-lib overlap switch-x86 eh-arm64 self; do
  bash "$support/same-databases.sh" "$equal/$name-rows.hitdb" "$equal/$name-tracker.hitdb" \
    line_coverage function_coverage coverage_metrics
done
bash "$support/merged-union.sh" "$equal/merged.hitdb" "$equal/merge-2.hitdb" "$equal/merge-3.hitdb" \
  "$equal/tracker-lib-rows.hitdb"
