#!/usr/bin/env bash
# crash_dump: runs the checker under Wine (it writes dumps of crashing
# fixtures and keeps one), then opens the kept dump in native lldb, which
# must show the faulting thread's exception and the module list.
# Usage: run_crash_dump.sh <build dir> <crash_dump_check.exe>
set -euo pipefail
BUILD="$1"
CHECKER="$2"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/tests/support/lldb_dump.sh"

WORK="$(mktemp -d "$BUILD/tests/engine/crash_dump.XXXXXX")"
READONLY="$WORK/read-only"
mkdir -p "$WORK/keep" "$READONLY"
chmod 555 "$READONLY"
immutable=0
cleanup() {
  [ "$immutable" -eq 1 ] && chattr -i "$READONLY" 2>/dev/null || true
  chmod 755 "$READONLY" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# Permission bits do not stop root; an immutable folder does.
if [ "$(id -u)" -eq 0 ] && chattr +i "$READONLY" 2>/dev/null; then
  immutable=1
fi

QUARROW_CRASH_DUMP_KEEP="Z:$WORK/keep" QUARROW_CRASH_DUMP_READONLY_DIR="Z:$READONLY" \
  "$ROOT/scripts/wine-run.sh" "$CHECKER"

DUMP="$WORK/keep/crash.dmp"
[ -s "$DUMP" ] || { echo "the checker kept no dump" >&2; exit 1; }
check_dump "$DUMP" \
  'stop reason = .*0xc0000005' "the faulting thread stops with the access violation" \
  'launch_crash\.exe' "the module list holds the crashed program" \
  'ntdll\.dll' "the module list holds ntdll.dll" \
  'kernel32\.dll' "the module list holds kernel32.dll"
