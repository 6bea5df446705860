#!/usr/bin/env bash
# Runs the HTML report file checks under Wine after making the symbolic links
# they need (Wine cannot create them itself).
#   run_files_test.sh PROGRAM WORKDIR
set -euo pipefail
program="$1"; work="$2"
rm -rf "$work"
mkdir -p "$work/real" "$work/real-out/files" "$work/linked"
ln -s "$work/real" "$work/linked/files"
ln -s "$work/real-out" "$work/linked-out"
# A link named like a surplus page must survive the clean-up.
echo target > "$work/page-target.html"
ln -s "$work/page-target.html" "$work/real-out/files/file-5.html"
export QUARROW_HTML_LINKS="$work"
exec "${QUARROW_WINE:-$QUARROW_SOURCE_DIR/scripts/wine-run.sh}" "$program"
