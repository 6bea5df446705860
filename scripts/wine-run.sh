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
# The pid of the prefix's Wine server, if one runs.
server_pid() {
  local pid
  for pid in $(pgrep -x 'wineserver64|wineserver' 2>/dev/null); do
    if grep -qxF "WINEPREFIX=$WINEPREFIX" <<<"$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ")"; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}
start_server() {
  server_pid >/dev/null && return 0
  exec 8>"$WINEPREFIX.server.lock"
  flock 8
  if ! server_pid >/dev/null; then
    "$WINESERVER" -p120 </dev/null >/dev/null 2>&1 || true
    "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
  fi
  flock -u 8
  exec 8>&-
}
start_server

if [ "${1:-}" = "--prefix-only" ]; then exit 0; fi

# On a terminal, just run it.
if [ -t 1 ] && [ -t 2 ]; then
  exec "$WINE" "$@"
fi

# Otherwise (ctest, pipes) the program writes into files that are forwarded
# as they grow, and forwarding ends when the program itself has ended: a Wine
# system process that inherited the handles can never keep the caller waiting.
#
# Wine 8's server crashes now and then under many debuggers at once (a call
# through a null pointer in its handle allocation). Every process of the
# prefix then waits for an answer that never comes, forever. The outermost
# run (the one ctest starts) watches the server: when it dies, the program
# and every process it started (they carry WINERUN_TAG) are ended, and the
# program runs once more on a new server, saying so. A program that fails on
# a live server is never run again.
outer=0
if [ -z "${WINERUN_TAG:-}" ]; then
  outer=1
  export WINERUN_TAG="$$-$RANDOM$RANDOM"
fi
# A process whose main thread has already ended (Wine ends a thread that
# loses the server, while another one waits on it forever) shows no
# environment of its own: its remaining threads' tell.
tagged() {
  local e
  for e in "$1/environ" "$1"/task/*/environ; do
    if tr '\0' '\n' 2>/dev/null <"$e" | grep -qxF "WINERUN_TAG=$WINERUN_TAG"; then
      return 0
    fi
  done
  return 1
}
end_tagged() {
  local p
  kill -9 "$pid" 2>/dev/null || true
  for p in /proc/[0-9]*; do
    if tagged "$p"; then
      kill -9 "${p#/proc/}" 2>/dev/null || true
    fi
  done
}
out="$(mktemp)"
err="$(mktemp)"
trap 'kill "$pid" 2>/dev/null; rm -f "$out" "$err"' TERM INT HUP
exec 3<&0
for attempt in 1 2; do
  server="$(server_pid || true)"
  : >"$out"
  : >"$err"
  "$WINE" "$@" <&3 >"$out" 2>"$err" &
  pid=$!
  tail -n +1 -s 0.05 --pid="$pid" -f "$out" &
  t1=$!
  tail -n +1 -s 0.05 --pid="$pid" -f "$err" >&2 &
  t2=$!
  died=0
  if [ "$outer" = 1 ] && [ -n "$server" ]; then
    while kill -0 "$pid" 2>/dev/null; do
      if ! kill -0 "$server" 2>/dev/null; then
        died=1
        break
      fi
      sleep 1
    done
  fi
  rc=0
  if [ "$died" = 0 ]; then
    wait "$pid" || rc=$?
    # The server's end can take the program down before the watch sees it.
    if [ "$rc" != 0 ] && [ "$outer" = 1 ] && [ -n "$server" ] && ! kill -0 "$server" 2>/dev/null; then
      died=1
    fi
  fi
  if [ "$died" = 1 ]; then
    echo "wine-run: the Wine server (pid $server) died while $1 ran; ending it and what it started" >&2
    end_tagged
    wait "$pid" 2>/dev/null || rc=$?
  fi
  wait "$t1" "$t2" 2>/dev/null || true
  if [ "$died" = 0 ] || [ "$attempt" = 2 ]; then
    break
  fi
  echo "wine-run: running $1 again on a new Wine server" >&2
  start_server
done
exec 3<&-
rm -f "$out" "$err"
exit "$rc"
