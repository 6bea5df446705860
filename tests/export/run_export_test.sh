#!/usr/bin/env bash
# Runs one exporter check program under Wine, then the native outside
# tools on what it wrote.
#   run_export_test.sh MODE PROGRAM OUTDIR
set -euo pipefail
mode="$1"; program="$2"; out="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$out"; mkdir -p "$out"
export QUARROW_EXPORT_OUT="$out"

"${QUARROW_WINE:-$QUARROW_SOURCE_DIR/scripts/wine-run.sh}" "$program"

fail() { echo "FAIL: $*" >&2; exit 1; }
# expected.txt (or the file named second) holds "lines COVERED TOTAL" and
# "functions COVERED TOTAL", the database's own totals.
expect() { awk -v k="$1" '$1 == k { print $2 " " $3 }' "$out/${2:-expected.txt}"; }

# lcov's own totals of a tracefile equal the database's.
#   lcov_totals TRACEFILE [EXPECTED]
lcov_totals() {
  # The tracefile has Windows line ends; the Linux tools want LF.
  sed 's/\r$//' "$out/$1" > "$out/${1%.info}-lf.info"
  summary="$(lcov --summary "$out/${1%.info}-lf.info" 2>&1)" || fail "lcov --summary failed on $1: $summary"
  echo "$summary"
  lines="$(echo "$summary" | sed -n 's/.*lines\.*: .*(\([0-9]*\) of \([0-9]*\) lines).*/\1 \2/p')"
  functions="$(echo "$summary" | sed -n 's/.*functions\.*: .*(\([0-9]*\) of \([0-9]*\) functions).*/\1 \2/p')"
  [ "$lines" = "$(expect lines "${2:-}")" ] || fail "$1: lcov lines '$lines', database '$(expect lines "${2:-}")'"
  [ "$functions" = "$(expect functions "${2:-}")" ] \
    || fail "$1: lcov functions '$functions', database '$(expect functions "${2:-}")'"
}

case "$mode" in
lcov)
  lcov_totals coverage.info
  genhtml --quiet -o "$out/html" "$out/coverage-lf.info" || fail "genhtml failed"
  [ -f "$out/html/index.html" ] || fail "genhtml wrote no index.html"
  # Names that would forge records: lcov reads one record per source file
  # with the database's totals, and genhtml renders them (the sources do not
  # exist, so without source pages).
  lcov_totals forged.info forged-expected.txt
  listed="$(lcov --list "$out/forged-lf.info" | sed -n '/^====/,/^====/p' | grep '|' | cut -d'|' -f1 | sed 's/ *$//')"
  echo "$listed"
  [ "$listed" = "$(printf '%s\n' 'line1\nSF:/etc/passwd\nend_of_record\x1b[31m.c' 'rtl\u202ec.exe\xff\tx.c')" ] \
    || fail "lcov lists other files than the two of forged.info"
  genhtml --quiet --no-source -o "$out/forged-html" "$out/forged-lf.info" || fail "genhtml failed on forged.info"
  [ -f "$out/forged-html/index.html" ] || fail "genhtml wrote no index.html for forged.info"
  ;;
gcov)
  gcovr --use-gcov-files --keep -r "$out/src" --json-summary "$out/gcovr.json" "$out/gcov" \
    || fail "gcovr failed"
  python3 - "$out/gcovr.json" "$(expect lines)" <<'PY'
import json, sys
summary = json.load(open(sys.argv[1]))
covered, total = sys.argv[2].split()
got = (summary["line_covered"], summary["line_total"])
print("gcovr:", got, "files:", sorted(f["filename"] for f in summary["files"]))
if got != (int(covered), int(total)):
    sys.exit(f"FAIL: gcovr lines {got}, database ({covered}, {total})")
names = {f["filename"] for f in summary["files"]}
for name in ("a/util.cpp", "b/util.cpp"):
    if name not in names:
        sys.exit(f"FAIL: gcovr does not list {name}")
PY
  # Names that would forge records: one file per listing, named by its
  # Source line (gcovr reads '\' as a separator too).
  gcovr --use-gcov-files --keep -r "$out" --json "$out/forged-gcovr.json" "$out/forged-gcov" \
    || fail "gcovr failed on forged-gcov"
  python3 - "$out/forged-gcovr.json" <<'PY'
import json, sys
files = sorted(f["file"] for f in json.load(open(sys.argv[1]))["files"])
print("gcovr:", files)
expected = ["src/line1/nSF:/etc/passwd/nend_of_record/x1b[31m.c", "src/rtl/u202ec.exe/xff/tx.c"]
if files != expected:
    sys.exit(f"FAIL: gcovr reads the files {files} from forged-gcov, not {expected}")
PY
  ;;
cobertura)
  # The documents name the published DTD by its system identifier; a catalog
  # resolves it to ours, and --valid checks each document against it.
  cat > "$out/catalog.xml" <<CATALOG
<?xml version="1.0"?>
<catalog xmlns="urn:oasis:names:tc:entity:xmlns:xml:catalog">
  <system systemId="http://cobertura.sourceforge.net/xml/coverage-04.dtd" uri="file://$here/coverage-04.dtd"/>
</catalog>
CATALOG
  for doc in coverage.xml empty.xml forged.xml; do
    XML_CATALOG_FILES="$out/catalog.xml" xmllint --noout --nonet --valid "$out/$doc" \
      || fail "xmllint rejected $doc"
    echo "xmllint: $doc valid"
  done
  NODE_PATH="$QUARROW_SOURCE_DIR/tests/node/node_modules" node "$here/cobertura_totals.js" "$out/coverage.xml" \
    "$(expect lines)" || fail "cobertura-parse totals differ"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "PASS: $mode"
