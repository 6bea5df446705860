#!/usr/bin/env bash
# Saves onto a volume that is full: a 1 MiB tmpfs under the build folder
# (Wine sees it under Z:), holding an earlier database and a filler that
# leaves less room than the new database needs. Each command that saves
# (measure run, analyze, merge) must exit 1 with one line on standard error
# that names the file and says the disk is full, leave the earlier database
# byte for byte and no new file ("<target>.<digits>.tmp") behind. Mounting
# needs root: elsewhere the test skips (77).
#   full-disk-check.sh WINE_RUN QUARROW_EXE FIXTURES WORKDIR
set -euo pipefail
wine_run="$1"; quarrow="$2"; fixtures="$3"; work="$4"
fail() { echo "full-disk-check: $*" >&2; exit 1; }
winpath() { local p="${1//\//\\}"; echo "Z:$p"; }

volume="$work/volume"
if mountpoint -q "$volume" 2>/dev/null; then umount "$volume" || true; fi
rm -rf "$work"; mkdir -p "$volume"
if ! mount -t tmpfs -o size=1m quarrow-full-disk "$volume" 2>"$work/mount.err"; then
  echo "SKIP: a small volume cannot be mounted here ($(tr -d '\n' <"$work/mount.err"))"
  exit 77
fi
trap 'umount "$volume" 2>/dev/null || true' EXIT

out="$volume/coverage.hitdb"
settings="$work/settings.yaml"
printf 'coverage:\n  default: {}\n' >"$settings"
cd "$work"
run() { "$wine_run" "$quarrow" "$@" >"$work/out.log" 2>"$work/err.log"; }

# The earlier database, then the filler.
run analyze -i "$(winpath "$fixtures/simple-x64.exe")" -o "$(winpath "$out")" || fail "the first save failed: $(cat "$work/err.log")"
cp "$out" "$work/earlier.hitdb"
sqlite3 "$work/earlier.hitdb" 'SELECT COUNT(*) FROM functions;' >/dev/null
avail_kib="$(df --output=avail -k "$volume" | tail -n 1 | tr -d ' ')"
dd if=/dev/zero of="$volume/filler" bs=1k count=$((avail_kib - 48)) 2>/dev/null
[ "$(stat -c %s "$out")" -gt $((48 * 1024)) ] || fail "the database is smaller than the room left"

reason="Failed to write the new file: Disk full"
name="$(winpath "$out")"
check() {
  local what="$1" expected="$2"; shift 2
  local rc=0
  run "$@" || rc=$?
  [ "$rc" -eq 1 ] || fail "$what: exit code $rc, not 1: $(cat "$work/err.log")"
  local err; err="$(tr -d '\r' <"$work/err.log")"
  [ "$err" = "$expected" ] || fail "$what: standard error is
$err
and not
$expected"
  cmp -s "$out" "$work/earlier.hitdb" || fail "$what: the earlier database changed"
  ! compgen -G "$out*.tmp" >/dev/null || fail "$what: $(compgen -G "$out*.tmp") was left behind"
  echo "$what: $expected"
}
check "measure run" "quarrow: Failed to save coverage database to: $name - $reason" \
  --config "$(winpath "$settings")" -o "$name" "$(winpath "$fixtures/cli_marked-x64.exe")"
check "analyze" "quarrow: Failed to save database to $name: $reason" \
  analyze -i "$(winpath "$fixtures/simple-x64.exe")" -o "$name"
check "merge" "quarrow: Failed to merge databases: Failed to write the merged database $name: $reason" \
  merge -i "$(winpath "$work/earlier.hitdb")" -i "$(winpath "$work/earlier.hitdb")" -o "$name"
[ "$(sqlite3 "$out" 'PRAGMA integrity_check;')" = ok ] || fail "the earlier database is no longer sound"
echo "PASS: saves onto a full volume fail with the reason and keep the earlier database"
