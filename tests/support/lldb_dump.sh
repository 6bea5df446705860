# Sourced by the crash-dump tests' scripts (bash, set -euo pipefail): native
# lldb for the minidumps the Windows programs write under Wine. Sourcing it
# stops the script at once when lldb is missing.
LLDB="$(command -v lldb-14 || command -v lldb || true)"
[ -n "$LLDB" ] || { echo "lldb-14 is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

# check_dump <dump> (<pattern> <what>)...: prints lldb's thread and module
# lists of the dump, then matches each pattern (an extended regular
# expression, any case) against them and prints "ok: <what>" or
# "FAILED: <what>"; returns 1 when one has no match.
check_dump() {
  local out fail=0
  out="$("$LLDB" -c "$1" --batch -o "thread list" -o "image list" 2>&1 || true)"
  # lldb's Python scripting may be broken; its tracebacks are left out.
  echo "$out" | grep -v -e '^Traceback' -e '^  File ' -e 'embedded_interpreter' -e 'ModuleNotFoundError' -e '^NameError' || true
  shift
  while [ "$#" -ge 2 ]; do
    # A here-string, not a pipe: grep -q stops reading at its first match,
    # and under pipefail the writer's broken pipe would count as no match.
    if grep -qiE "$1" <<<"$out"; then
      echo "ok: $2"
    else
      echo "FAILED: $2 (no match for '$1')" >&2
      fail=1
    fi
    shift 2
  done
  return "$fail"
}
