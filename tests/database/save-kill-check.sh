#!/usr/bin/env bash
# A save that is killed leaves the old file or the new one, never a
# half-written one: the helper saves a 1,000,000-block database over and over;
# it is killed at several moments in the middle of a save, and each time the
# file at the target must pass sqlite3's integrity and foreign-key checks and
# hold a generation that was saved completely.
#   save-kill-check.sh WINE_RUN PROGRAM WORKDIR
set -euo pipefail
wine_run="$1"; program="$2"; work="$3"
fail() { echo "save-kill-check: $*" >&2; exit 1; }
command -v sqlite3 >/dev/null || fail "sqlite3 is not installed"
rm -rf "$work"; mkdir -p "$work"
target="$work/kept.hitdb"
log="$work/helper.log"
# The save writes its new file as "<target>.<8 hex digits>.tmp" beside the target.
new_file_present() { compgen -G "$target.*.tmp" >/dev/null; }

# Delays (seconds) after the temporary file of the second save appeared, at
# which the helper is killed (the file of 1,000,000 blocks takes seconds to write).
mid_saves=0
for delay in 0 0.4 1.2; do
  rm -f "$target" "$target".*.tmp "$log"
  "$wine_run" "$program" "Z:${target//\//\\}" >"$log" 2>&1 &
  runner=$!
  # The first generation must be complete before the kill is timed.
  for _ in $(seq 1 1200); do
    grep -q '^saved 1' "$log" && break
    kill -0 "$runner" 2>/dev/null || fail "the helper ended early: $(cat "$log")"
    sleep 0.25
  done
  grep -q '^saved 1' "$log" || fail "no save finished in time"
  for _ in $(seq 1 1200); do
    new_file_present && break
    sleep 0.02
  done
  sleep "$delay"
  # The Windows process is the runner's child other than its output readers.
  victims="$(pgrep -P "$runner" | while read -r p; do [ "$(cat /proc/$p/comm 2>/dev/null)" = tail ] || echo "$p"; done)"
  [ -n "$victims" ] || fail "the helper process was not found"
  mid_save=no
  new_file_present && { mid_save=yes; mid_saves=$((mid_saves + 1)); }
  for p in $victims; do kill -9 "$p" 2>/dev/null || true; done
  wait "$runner" 2>/dev/null || true
  last_started="$(grep -c '^saving' "$log" || true)"
  last_saved="$(grep '^saved' "$log" | tail -n 1 | tr -d '\r' | cut -d' ' -f2)"
  [ -f "$target" ] || fail "no file at the target after the kill"
  checks="$(sqlite3 "$target" 'PRAGMA integrity_check; PRAGMA foreign_key_check;')"
  [ "$checks" = "ok" ] || fail "after a kill at +$delay s sqlite3 reported: $checks"
  generation="$(sqlite3 "$target" "SELECT value FROM metadata WHERE key = 'generation';")"
  blocks="$(sqlite3 "$target" 'SELECT COUNT(*) FROM basic_blocks;')"
  [ "$blocks" = 1000000 ] || fail "the file holds $blocks blocks"
  # The file is the last complete save or the one in progress.
  [ "$generation" = "$last_saved" ] || [ "$generation" = "$last_started" ] ||
    fail "the file holds generation $generation; saved $last_saved, started $last_started"
  echo "killed at +$delay s (mid-save: $mid_save, saves started $last_started): generation $generation, sqlite3 ok"
done
[ "$mid_saves" -gt 0 ] || fail "no kill landed while the temporary file was being written"
echo "PASS: killed saves ($mid_saves of them while the new file was being written)"
