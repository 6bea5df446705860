#!/usr/bin/env bash
# Runs a Windows program under Wine in the tests' own prefix. The prefix is
# made once (under a lock, so parallel tests wait for the first one).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$ROOT/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
unset DISPLAY || true

WINE="$(command -v wine64 || true)"
[ -n "$WINE" ] || WINE="$(command -v wine || true)"
[ -x /usr/lib/wine/wine64 ] && WINE=/usr/lib/wine/wine64
[ -n "$WINE" ] || { echo "wine-run: wine64 is not installed (scripts/setup.sh installs it)" >&2; exit 127; }

# Some machines run no 32-bit program at all: a kernel without IA-32
# emulation, or a hypervisor without a 32-bit user mode, refuses every 32-bit
# executable, Wine's own 32-bit loader included, and then no 32-bit Windows
# program runs under Wine either. The programs started here are told so
# through QUARROW_NO_32BIT_PROGRAMS (its value says why), which the tests and
# benchmarks of 32-bit programs read to skip them. Only the kernel's refusal
# (the shell's 126) counts; any other failure of the loader is left to show.
WINE32_LOADER=/usr/lib/wine/wine
unset QUARROW_NO_32BIT_PROGRAMS
if [ -f "$WINE32_LOADER" ]; then
  loader_rc=0
  "$WINE32_LOADER" --version >/dev/null 2>&1 || loader_rc=$?
  if [ "$loader_rc" -eq 126 ]; then
    export QUARROW_NO_32BIT_PROGRAMS="this machine runs no 32-bit program: its kernel refuses 32-bit executables (Wine's 32-bit loader $WINE32_LOADER among them)"
  fi
fi

# 32-bit programs run in the same prefix once Debian's 32-bit Wine (wine32)
# is installed; a prefix made before that has an empty syswow64 folder, where
# every 32-bit program dies at once ("could not load kernel32.dll"). Such a
# prefix is refreshed once with wineboot -u, and says so.
WINE32_KERNEL32=/usr/lib/i386-linux-gnu/wine/i386-windows/kernel32.dll
prefix_ready() {
  [ -f "$WINEPREFIX/.quarrow-ready" ] || return 1
  [ -f "$WINE32_KERNEL32" ] || return 0
  [ -z "${QUARROW_NO_32BIT_PROGRAMS:-}" ] || return 0
  [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] && return 0
  # Refreshed once already, and still without them: said on every run.
  if [ -f "$WINEPREFIX/.quarrow-refreshed" ]; then
    echo "wine-run: $WINEPREFIX has no 32-bit system files; 32-bit programs will not run in it" >&2
    return 0
  fi
  return 1
}

mkdir -p "$(dirname "$WINEPREFIX")"
if ! prefix_ready; then
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if ! prefix_ready; then
    if [ -f "$WINEPREFIX/.quarrow-ready" ]; then
      echo "wine-run: $WINEPREFIX was made before 32-bit Wine was installed; refreshing it (wineboot -u)" >&2
      # wineboot -u updates only a prefix whose time stamp differs from
      # Wine's own, which installing wine32 does not change.
      rm -f "$WINEPREFIX/.update-timestamp"
      "$WINE" wineboot -u >/dev/null 2>&1 || true
    else
      "$WINE" wineboot -i >/dev/null 2>&1 || true
      [ -z "${QUARROW_NO_32BIT_PROGRAMS:-}" ] || echo "wine-run: $QUARROW_NO_32BIT_PROGRAMS" >&2
    fi
    "$(dirname "$WINE")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    touch "$WINEPREFIX/.quarrow-ready"
    [ -f "$WINE32_KERNEL32" ] && touch "$WINEPREFIX/.quarrow-refreshed"
  fi
  flock -u 9
  exec 9>&-
fi

# The first program of a prefix starts the Wine server and Wine's own system
# processes, which inherit that program's standard handles and would keep a
# test's output pipe open (and ctest waiting) until they end. Start them here,
# detached, and keep the server up a while between programs.
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver)"
prefix_running() {
  local pid
  for pid in $(pgrep -x 'wineserver64|wineserver' 2>/dev/null); do
    if grep -qxF "WINEPREFIX=$WINEPREFIX" <<<"$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ")"; then
      return 0
    fi
  done
  return 1
}
if ! prefix_running; then
  exec 8>"$WINEPREFIX.server.lock"
  flock 8
  if ! prefix_running; then
    "$WINESERVER" -p120 </dev/null >/dev/null 2>&1 || true
    "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
  fi
  flock -u 8
  exec 8>&-
fi

if [ "${1:-}" = "--prefix-only" ]; then exit 0; fi

# On a terminal, just run it.
if [ -t 1 ] && [ -t 2 ]; then
  exec "$WINE" "$@"
fi

# Otherwise (ctest, pipes) the program writes into files that are forwarded
# as they grow, and forwarding ends when the program itself has ended: a Wine
# system process that inherited the handles can never keep the caller waiting.
out="$(mktemp)"
err="$(mktemp)"
exec 3<&0
"$WINE" "$@" <&3 >"$out" 2>"$err" &
pid=$!
exec 3<&-
trap 'kill "$pid" 2>/dev/null; rm -f "$out" "$err"' TERM INT HUP
tail -n +1 -s 0.05 --pid="$pid" -f "$out" &
t1=$!
tail -n +1 -s 0.05 --pid="$pid" -f "$err" >&2 &
t2=$!
rc=0
wait "$pid" || rc=$?
wait "$t1" "$t2" 2>/dev/null || true
rm -f "$out" "$err"
exit "$rc"
