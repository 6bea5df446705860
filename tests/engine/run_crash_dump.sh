#!/usr/bin/env bash
# crash_dump: runs the checker under Wine (it writes dumps of crashing
# fixtures and keeps one), then opens the kept dump in native lldb, which
# must show the faulting thread's exception and the module list.
# Usage: run_crash_dump.sh <build dir> <crash_dump_check.exe>
set -euo pipefail
BUILD="$1"
CHECKER="$2"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
LLDB="$(command -v lldb-14 || command -v lldb || true)"
[ -n "$LLDB" ] || { echo "lldb-14 is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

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
OUT="$("$LLDB" -c "$DUMP" --batch -o "thread list" -o "image list" 2>&1 || true)"
echo "$OUT" | grep -v -e '^Traceback' -e '^  File ' -e 'embedded_interpreter' -e 'ModuleNotFoundError' -e '^NameError' || true

fail=0
check() {
  if echo "$OUT" | grep -qiE "$1"; then
    echo "ok: $2"
  else
    echo "FAILED: $2 (no match for '$1')" >&2
    fail=1
  fi
}
check 'stop reason = .*0xc0000005' "the faulting thread stops with the access violation"
check 'launch_crash\.exe' "the module list holds the crashed program"
check 'ntdll\.dll' "the module list holds ntdll.dll"
check 'kernel32\.dll' "the module list holds kernel32.dll"
exit "$fail"
