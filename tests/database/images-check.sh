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

# The derived tables written into the image of an in-memory database, and
# computed again there, against the same databases computed from their files.
for name in derived-many derived-empty derived-nameless derived-widekeys derived-longrows; do
  bash "$here/../support/same-databases.sh" "$out/$name-sql.hitdb" "$out/$name-image.hitdb"
  bash "$here/../support/same-databases.sh" "$out/$name-again-sql.hitdb" "$out/$name-again-image.hitdb"
done

bash "$here/../support/merged-union.sh" "$out/merged.hitdb" "$out/merge-a.hitdb" "$out/merge-b.hitdb" \
  "$out/module-sql.hitdb"
echo "PASS: database images"
