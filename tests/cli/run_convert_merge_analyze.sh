#!/usr/bin/env bash
# Runs the analyze/convert/merge checks under Wine, then the outside readers
# of every format on what quarrow.exe wrote.
#   run_convert_merge_analyze.sh PROGRAM OUTDIR
set -euo pipefail
program="$1"; out="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export_dir="$QUARROW_SOURCE_DIR/tests/export"
rm -rf "$out"; mkdir -p "$out"
export QUARROW_CLI_OUT="$out"

"${QUARROW_WINE:-$QUARROW_SOURCE_DIR/scripts/wine-run.sh}" "$program"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { awk -v k="$1" '$1 == k { print $2 " " $3 }' "$out/expected.txt"; }

# LCOV: lcov's own totals equal the database's; genhtml renders it.
sed 's/\r$//' "$out/coverage.info" > "$out/coverage-lf.info"
summary="$(lcov --summary "$out/coverage-lf.info" 2>&1)" || fail "lcov --summary failed: $summary"
echo "$summary"
lines="$(echo "$summary" | sed -n 's/.*lines\.*: .*(\([0-9]*\) of \([0-9]*\) lines).*/\1 \2/p')"
functions="$(echo "$summary" | sed -n 's/.*functions\.*: .*(\([0-9]*\) of \([0-9]*\) functions).*/\1 \2/p')"
[ "$lines" = "$(expect lines)" ] || fail "lcov lines '$lines', database '$(expect lines)'"
[ "$functions" = "$(expect functions)" ] || fail "lcov functions '$functions', database '$(expect functions)'"
genhtml --quiet -o "$out/genhtml" "$out/coverage-lf.info" || fail "genhtml failed"
[ -f "$out/genhtml/index.html" ] || fail "genhtml wrote no index.html"

# gcov: gcovr reads the listings; its line totals equal the database's.
gcovr --use-gcov-files --keep -r / --json-summary "$out/gcovr.json" "$out/gcov" || fail "gcovr failed"
python3 - "$out/gcovr.json" "$(expect lines)" <<'PY'
import json, sys
summary = json.load(open(sys.argv[1]))
covered, total = sys.argv[2].split()
got = (summary["line_covered"], summary["line_total"])
print("gcovr:", got, "files:", sorted(f["filename"] for f in summary["files"]))
if got != (int(covered), int(total)):
    sys.exit(f"FAIL: gcovr lines {got}, database ({covered}, {total})")
if not any(f["filename"].endswith("cli_marked.c") for f in summary["files"]):
    sys.exit("FAIL: gcovr does not list cli_marked.c")
PY

# Cobertura: valid against the DTD, and an independent parser's totals.
cat > "$out/catalog.xml" <<CATALOG
<?xml version="1.0"?>
<catalog xmlns="urn:oasis:names:tc:entity:xmlns:xml:catalog">
  <system systemId="http://cobertura.sourceforge.net/xml/coverage-04.dtd" uri="file://$export_dir/coverage-04.dtd"/>
</catalog>
CATALOG
XML_CATALOG_FILES="$out/catalog.xml" xmllint --noout --nonet --valid "$out/coverage.xml" || fail "xmllint rejected coverage.xml"
NODE_PATH="$QUARROW_SOURCE_DIR/tests/node/node_modules" node "$export_dir/cobertura_totals.js" "$out/coverage.xml" \
  "$(expect lines)" || fail "cobertura-parse totals differ"

# HTML: the index in headless Chromium.
"${QUARROW_NODE:-node}" "$here/html_index_check.mjs" "$out/html/index.html" cli_marked.c \
  || fail "the HTML index did not load in Chromium"
echo "PASS: cli_convert_merge_analyze"
