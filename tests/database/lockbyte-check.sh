#!/usr/bin/env bash
# Runs the lock-byte program under Wine, then checks the outputs it listed in
# lockbyte.list (file, lock-byte offset, lock page) with the native sqlite3:
# told the same offset, integrity_check says "ok"; told nothing (the lock
# byte at 1 GiB, beyond these files), it finds exactly the one page the
# writers left free, the lock page.
#   lockbyte-check.sh WINE_RUN PROGRAM OUTDIR
set -euo pipefail
wine_run="$1"; program="$2"; out="$3"
fail() { echo "lockbyte-check: $*" >&2; exit 1; }
command -v sqlite3 >/dev/null || fail "sqlite3 is not installed"
rm -rf "$out"; mkdir -p "$out"
QUARROW_LOCKBYTE_DIR="$out" "$wine_run" "$program"

[ -s "$out/lockbyte.list" ] || fail "the program listed no outputs"
checked=0
while read -r file offset page; do
  page="${page%$'\r'}"
  db="$out/$file"
  [ -f "$db" ] || fail "no database at $db"
  told="$(sqlite3 -readonly "$db" ".testctrl pending_byte $offset" 'PRAGMA integrity_check;')"
  [ "$told" = ok ] || fail "$file with the lock byte at $offset: $told"
  pages="$(sqlite3 -readonly "$db" 'PRAGMA page_count;')"
  untold="$(sqlite3 -readonly "$db" 'PRAGMA integrity_check;' | tr '\n' '|')"
  if [ "$page" -le "$pages" ]; then
    [ "$untold" = "*** in database main ***|Page $page is never used|" ] ||
      fail "$file: expected only page $page free, sqlite3 says: $untold"
  else
    [ "$untold" = "ok|" ] || fail "$file: $untold"
  fi
  checked=$((checked + 1))
done <"$out/lockbyte.list"
echo "PASS: database lock-byte page ($checked outputs checked by sqlite3)"
