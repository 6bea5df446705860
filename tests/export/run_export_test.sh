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
# expected.txt holds "lines COVERED TOTAL" and "functions COVERED TOTAL", the
# database's own totals.
expect() { awk -v k="$1" '$1 == k { print $2 " " $3 }' "$out/expected.txt"; }

case "$mode" in
lcov)
  # The tracefile has Windows line ends; the Linux tools want LF.
  sed 's/\r$//' "$out/coverage.info" > "$out/coverage-lf.info"
  summary="$(lcov --summary "$out/coverage-lf.info" 2>&1)" || fail "lcov --summary failed: $summary"
  echo "$summary"
  lines="$(echo "$summary" | sed -n 's/.*lines\.*: .*(\([0-9]*\) of \([0-9]*\) lines).*/\1 \2/p')"
  functions="$(echo "$summary" | sed -n 's/.*functions\.*: .*(\([0-9]*\) of \([0-9]*\) functions).*/\1 \2/p')"
  [ "$lines" = "$(expect lines)" ] || fail "lcov lines '$lines', database '$(expect lines)'"
  [ "$functions" = "$(expect functions)" ] || fail "lcov functions '$functions', database '$(expect functions)'"
  genhtml --quiet -o "$out/html" "$out/coverage-lf.info" || fail "genhtml failed"
  [ -f "$out/html/index.html" ] || fail "genhtml wrote no index.html"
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
  for doc in coverage.xml empty.xml; do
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
