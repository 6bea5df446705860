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
# expected.txt in the folder given (the output folder unless named) holds the
# database's own totals.
expect() { awk -v k="$1" '$1 == k { print $2 " " $3 }' "${2:-$out}/expected.txt"; }

# lcov's own totals of a tracefile equal the database's.
#   lcov_totals FOLDER (coverage.info and expected.txt in it)
lcov_totals() {
  sed 's/\r$//' "$1/coverage.info" > "$1/coverage-lf.info"
  summary="$(lcov --summary "$1/coverage-lf.info" 2>&1)" || fail "lcov --summary failed: $summary"
  echo "$summary"
  lines="$(echo "$summary" | sed -n 's/.*lines\.*: .*(\([0-9]*\) of \([0-9]*\) lines).*/\1 \2/p')"
  functions="$(echo "$summary" | sed -n 's/.*functions\.*: .*(\([0-9]*\) of \([0-9]*\) functions).*/\1 \2/p')"
  [ "$lines" = "$(expect lines "$1")" ] || fail "lcov lines '$lines', database '$(expect lines "$1")'"
  [ "$functions" = "$(expect functions "$1")" ] \
    || fail "lcov functions '$functions', database '$(expect functions "$1")'"
}

# Cobertura: valid against the DTD (the published system identifier resolves
# to ours through a catalog).
cat > "$out/catalog.xml" <<CATALOG
<?xml version="1.0"?>
<catalog xmlns="urn:oasis:names:tc:entity:xmlns:xml:catalog">
  <system systemId="http://cobertura.sourceforge.net/xml/coverage-04.dtd" uri="file://$export_dir/coverage-04.dtd"/>
</catalog>
CATALOG
xml_valid() {
  XML_CATALOG_FILES="$out/catalog.xml" xmllint --noout --nonet --valid "$1" || fail "xmllint rejected $1"
}

# LCOV: lcov's own totals equal the database's; genhtml renders it.
lcov_totals "$out"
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

# Cobertura: valid, and an independent parser's totals.
xml_valid "$out/coverage.xml"
NODE_PATH="$QUARROW_SOURCE_DIR/tests/node/node_modules" node "$export_dir/cobertura_totals.js" "$out/coverage.xml" \
  "$(expect lines)" || fail "cobertura-parse totals differ"
# Every class names its source file: the fixtures' PDBs record paths with a
# root directory and no drive, so a source of the document joined with the
# class's file name is a file on disk.
xpath() { xmllint --nonet --xpath "$1" "$out/coverage.xml"; }
classes="$(xpath 'count(//class)')"
[ "$classes" -gt 0 ] || fail "coverage.xml has no class"
for ((i = 1; i <= classes; i++)); do
  filename="$(xpath "string((//class)[$i]/@filename)")"
  found=""
  for ((j = 1; j <= $(xpath 'count(//sources/source)'); j++)); do
    source="$(xpath "string(//sources/source[$j])")"
    [ -f "${source%/}/$filename" ] && found="${source%/}/$filename"
  done
  [ -n "$found" ] || fail "no source of coverage.xml holds the class file $filename"
done
echo "cobertura: $classes classes found under the document's sources"

# HTML: the index in headless Chromium.
"${QUARROW_NODE:-node}" "$here/html_index_check.mjs" "$out/html/index.html" cli_marked.c \
  || fail "the HTML index did not load in Chromium"
# Names from a PDB that would forge records (NamesFromThePdbStayOneFieldInEveryReport):
# each reader takes the reports as they are, one file per recorded source.
forged="$out/forged"
lcov_totals "$forged"
[ "$(lcov --list "$forged/coverage-lf.info" | sed -n '/^====/,/^====/p' | grep -c '|')" = 2 ] \
  || fail "lcov lists other than the two files of forged/coverage.info"
genhtml --quiet --no-source -o "$forged/genhtml" "$forged/coverage-lf.info" || fail "genhtml failed on forged"
xml_valid "$forged/coverage.xml"
gcovr --use-gcov-files --keep -r "$QUARROW_FIXTURES" --json "$forged/gcovr.json" "$forged/gcov" \
  || fail "gcovr failed on forged"
python3 - "$forged/gcovr.json" <<'PY'
import json, sys
files = [f["file"] for f in json.load(open(sys.argv[1]))["files"]]
print("gcovr:", files)
if len(files) != 2:
    sys.exit(f"FAIL: gcovr reads {len(files)} files from forged/gcov, not 2")
PY
echo "PASS: cli_convert_merge_analyze"
