#!/usr/bin/env bash
# Writes the browser fixtures' reports under Wine, then opens them from disk in
# headless Chromium through playwright-core.
#   run_browser_test.sh FIXTURE_PROGRAM OUTDIR
set -euo pipefail
program="$1"; out="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$out"; mkdir -p "$out"
"${QUARROW_WINE:-$QUARROW_SOURCE_DIR/scripts/wine-run.sh}" "$program" "$out"
export QUARROW_HTML_OUT="$out"
exec "${QUARROW_NODE:-node}" --test --test-concurrency=1 "$here/browser.test.mjs"
