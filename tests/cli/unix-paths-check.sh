#!/usr/bin/env bash
# Paths that only the Unix side can make, given to quarrow.exe under Wine
# (which shows them under Z:). Each is refused with one line and exit code 1
# before the program runs, and leaves every file as it was:
# - the program named by a symbolic link of another name: the resolver loads
#   the PDB beside the link's target, which the database may not replace;
# - a FIFO as the settings file: not a regular file (reading it would wait
#   for a writer);
# - an output database made immutable (chattr +i; root only, else that part
#   is passed over): it cannot be replaced, which the save used to find out
#   only after the run, losing its coverage.
#   unix-paths-check.sh WINE_RUN QUARROW_EXE FIXTURES WORKDIR
set -euo pipefail
wine_run="$1"; quarrow="$2"; fixtures="$3"; work="$4"
fail() { echo "unix-paths-check: $*" >&2; exit 1; }
winpath() { local p="${1//\//\\}"; echo "Z:$p"; }

immutable="$work/immutable.hitdb"
release() { chattr -i "$immutable" 2>/dev/null || true; }
release
trap release EXIT
rm -rf "$work"; mkdir -p "$work/bin"
cp "$fixtures/cli_marked-x64.exe" "$work/bin/real-program.exe"
cp "$fixtures/cli_marked-x64.pdb" "$work/bin/real-program.pdb"
ln -s real-program.exe "$work/bin/link.exe"
mkfifo "$work/settings.fifo"
printf 'coverage:\n  default: {}\n' >"$work/.quarrow.yaml"
cd "$work"

run() { timeout 60 "$wine_run" "$quarrow" "$@" >"$work/out.log" 2>"$work/err.log"; }
# check WHAT EXPECTED-LINE KEPT-FILE ARGUMENTS...
check() {
  local what="$1" expected="$2" kept="$3"; shift 3
  local before; before="$(sha256sum <"$kept")"
  local rc=0
  run "$@" || rc=$?
  [ "$rc" -eq 1 ] || fail "$what: exit code $rc, not 1: $(cat "$work/err.log")"
  local err; err="$(tr -d '\r' <"$work/err.log" | grep -v '^wine-run:' || true)"
  [ "$err" = "$expected" ] || fail "$what: standard error is
$err
and not
$expected"
  [ ! -s "$work/out.log" ] || fail "$what: the program ran: $(cat "$work/out.log")"
  [ "$(sha256sum <"$kept")" = "$before" ] || fail "$what: $kept changed"
  echo "$what: $expected"
}

link="$(winpath "$work/bin/link.exe")"
pdb="$(winpath "$work/bin/real-program.pdb")"
check "measure run of a link onto the PDB beside its target" \
  "quarrow: 'real-program.pdb' is the PDB of the program being measured; give the coverage database another name" \
  "$work/bin/real-program.pdb" -o "$pdb" -- "$link"
check "analyze of a link onto the PDB beside its target" \
  "quarrow: 'real-program.pdb' is the PDB of the binary being analyzed; give the coverage database another name" \
  "$work/bin/real-program.pdb" analyze -i "$link" -o "$pdb"

fifo="$(winpath "$work/settings.fifo")"
check "measure run with a FIFO as its settings" "quarrow: the settings file $fifo is not a regular file" \
  "$work/.quarrow.yaml" -c "$fifo" -o "$(winpath "$work/run.hitdb")" "$(winpath "$work/bin/real-program.exe")"
check "analyze with a FIFO as its settings" "quarrow: the settings file $fifo is not a regular file" \
  "$work/.quarrow.yaml" analyze -c "$fifo" -i "$(winpath "$work/bin/real-program.exe")" -o "$(winpath "$work/a.hitdb")"
[ ! -e "$work/run.hitdb" ] && [ ! -e "$work/a.hitdb" ] || fail "a database was written"

run analyze -i "$(winpath "$fixtures/simple-x64.exe")" -o "$(winpath "$immutable")" || fail "the first analyze failed"
cp "$immutable" "$work/earlier.hitdb"
if [ "$(id -u)" -eq 0 ] && chattr +i "$immutable" 2>/dev/null; then
  name="$(winpath "$immutable")"
  line="quarrow: cannot replace the output $name: Access denied"
  check "measure run onto an immutable database" "$line" "$immutable" \
    -o "$name" "$(winpath "$work/bin/real-program.exe")"
  check "analyze onto an immutable database" "$line" "$immutable" \
    analyze -i "$(winpath "$fixtures/simple-x64.exe")" -o "$name"
  check "merge onto an immutable database" "$line" "$immutable" \
    merge -i "$(winpath "$work/earlier.hitdb")" -i "$(winpath "$work/earlier.hitdb")" -o "$name"
  release
else
  echo "an immutable file cannot be made here (it needs root and chattr): that part was passed over"
fi
echo "PASS: links, FIFOs and immutable outputs are refused before anything runs"
