#!/usr/bin/env bash
# x86_crash: runs the checker under Wine in a fresh folder (quarrow.exe
# measures a crashing 32-bit program there and writes its dump), then opens
# the dump in native lldb, which must show the faulting thread's exception
# and the 32-bit program among the modules.
# Usage: run_x86_crash.sh <build dir> <x86_crash.exe>
set -euo pipefail
BUILD="$1"
CHECKER="$2"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/tests/support/lldb_dump.sh"

WORK="$(mktemp -d "$BUILD/tests/cli/x86_crash.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
rc=0
QUARROW_X86_CRASH_DIR="Z:$WORK" "$ROOT/scripts/wine-run.sh" "$CHECKER" || rc=$?
# 77: the checker skipped, as on a machine that runs no 32-bit program.
[ "$rc" -eq 0 ] || exit "$rc"

DUMP="$(ls "$WORK"/crash_dump_*.dmp 2>/dev/null | head -n1)"
[ -s "$DUMP" ] || { echo "no crash dump in $WORK" >&2; exit 1; }
check_dump "$DUMP" \
  'stop reason = .*0xc0000005' "the faulting thread stops with the access violation" \
  'crt_crash\.exe' "the module list holds the crashed 32-bit program" \
  'kernel32\.dll' "the module list holds the 32-bit kernel32.dll"
