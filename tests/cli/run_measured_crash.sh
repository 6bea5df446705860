#!/usr/bin/env bash
# measured_crash: runs the checker under Wine (quarrow.exe measures programs
# that die of unhandled exceptions, each in a folder of its own), then opens
# every dump in native lldb, which must show the exception's code and the
# crashed program among the modules. The x64 folders must all hold a dump;
# the 32-bit ones exist only where the machine runs 32-bit programs.
# Usage: run_measured_crash.sh <build dir> <measured_crash_check.exe>
set -euo pipefail
BUILD="$1"
CHECKER="$2"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/tests/support/lldb_dump.sh"

WORK="$(mktemp -d "$BUILD/tests/cli/measured_crash.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
rc=0
QUARROW_MEASURED_CRASH_DIR="Z:$WORK" "$ROOT/scripts/wine-run.sh" "$CHECKER" || rc=$?
[ "$rc" -eq 0 ] || exit "$rc"

fail=0
for arch in x64 x86; do
  for case in e0000001:e0000001 c0000374:c0000374 int3:80000003; do
    variant="${case%%:*}"
    code="${case##*:}"
    folder="$WORK/$arch-$variant"
    if [ ! -d "$folder" ]; then
      if [ "$arch" = x64 ]; then
        echo "FAILED: the checker made no folder $arch-$variant" >&2
        fail=1
      fi
      continue
    fi
    dump="$(ls "$folder"/crash_dump_*.dmp 2>/dev/null | head -n1 || true)"
    if [ -z "$dump" ] || [ ! -s "$dump" ]; then
      echo "FAILED: no crash dump in $arch-$variant" >&2
      fail=1
      continue
    fi
    echo "== $arch-$variant"
    check_dump "$dump" \
      "stop reason = .*0x$code" "$arch-$variant: the thread stops with exception 0x$code" \
      "crt_raise_$variant\\.exe" "$arch-$variant: the module list holds the crashed program" \
      'kernel32\.dll' "$arch-$variant: the module list holds kernel32.dll" || fail=1
  done
done
exit "$fail"
