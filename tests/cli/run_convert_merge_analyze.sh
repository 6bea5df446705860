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

# gcov: gcovr reads the listings. Every line it counts has the tracefile's
# count (the tracefile was checked against the database above); it leaves out
# only lines that hold a brace alone.
gcovr --use-gcov-files --keep -r "$QUARROW_SOURCE_DIR" --json "$out/gcovr.json" "$out/gcov" || fail "gcovr failed"
python3 - "$out/gcovr.json" "$out/coverage-lf.info" "$QUARROW_SOURCE_DIR" <<'PY'
import json, os, sys
report = json.load(open(sys.argv[1]))
tracefile = {}
source = None
for line in open(sys.argv[2]):
    line = line.strip()
    if line.startswith("SF:"):
        source = os.path.relpath(line[3:], sys.argv[3])
        tracefile[source] = {}
    elif line.startswith("DA:"):
        number, count = (int(x) for x in line[3:].split(",")[:2])
        tracefile[source][number] = count
if sorted(f["file"] for f in report["files"]) != sorted(tracefile):
    sys.exit(f"FAIL: gcovr files {[f['file'] for f in report['files']]}, tracefile {sorted(tracefile)}")
counted = 0
for f in report["files"]:
    text = open(os.path.join(sys.argv[3], f["file"])).read().split("\n")
    code = {l["line_number"]: l["count"] for l in f["lines"] if not l.get("gcovr/noncode")}
    expected = tracefile[f["file"]]
    for number, count in code.items():
        if expected.get(number) != count:
            sys.exit(f"FAIL: {f['file']}:{number} gcovr {count}, tracefile {expected.get(number)}")
    for number in expected:
        if number not in code and text[number - 1].strip() not in ("{", "}"):
            sys.exit(f"FAIL: gcovr left out {f['file']}:{number} {text[number - 1]!r}")
    counted += len(code)
print(f"gcovr: {counted} lines agree with the tracefile in {len(report['files'])} files")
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
