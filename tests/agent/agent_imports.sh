#!/usr/bin/env bash
# libquarrow's build, read by outside tools: it imports kernel32 alone,
# exports QuarrowAgentImport at ordinal 1 and nothing else, carries its own
# TLS directory and a PDB, and Windows reads its version resource as 1.5.0.
# The shipped quarrow.exe and libquarrow.dll carry no test hook: `strings`
# finds none of the hooks' names in them, and finds them in the test builds
# that have the hooks (so that the check looks for what a hook leaves).
#   agent_imports.sh DLL VERSION_PROGRAM QUARROW_EXE TEST_DLL HOOKED_TEST_PROGRAM
set -euo pipefail
dll="$1"; version_program="$2"; quarrow_exe="$3"; test_dll="$4"; hooked_program="$5"
fail() { echo "FAIL: $*" >&2; exit 1; }

imports="$(llvm-readobj --coff-imports "$dll" | awk '/^ *Name: / { print $2 }' | sort -u)"
[ "$imports" = "KERNEL32.dll" ] || fail "imports other than KERNEL32.dll: $(echo $imports)"
echo "imports: $imports"

exports="$(llvm-readobj --coff-exports "$dll" | awk '/Ordinal:/ { o = $2 } /Name: [^ ]/ { print o " " $2 }')"
[ "$exports" = "1 QuarrowAgentImport" ] || fail "exports are not exactly QuarrowAgentImport at ordinal 1: $exports"
echo "exports: $exports"

tls="$(llvm-readobj --coff-tls-directory "$dll")"
echo "$tls" | grep -Eq 'AddressOfIndex: 0x[0-9A-Fa-f]*[1-9A-Fa-f]' || fail "no TLS directory: $tls"
echo "TLS directory present"

[ -f "${dll%.dll}.pdb" ] || fail "no PDB beside $dll"

version="$("${QUARROW_WINE:-$QUARROW_SOURCE_DIR/scripts/wine-run.sh}" "$version_program" "Z:${dll//\//\\}" | tr -d '\r')"
[ "$version" = "file 1.5.0.0 product 1.5.0.0 string 1.5.0" ] || fail "version resource reads: $version"
echo "version: $version"

# Test hooks: the agent's environment variables and the engine's region hook.
hook_names=(QUARROW_AGENT_FAIL_ALLOCATION QUARROW_AGENT_FAIL_PROTECTION SetRegionTestHook)
# Every string of a file, single-byte and UTF-16LE.
all_strings() { strings -a "$1"; strings -a -el "$1"; }
for shipped in "$quarrow_exe" "$dll"; do
    found="$(all_strings "$shipped" | grep -E -o "$(IFS='|'; echo "${hook_names[*]}")" | sort -u || true)"
    [ -z "$found" ] || fail "$(basename "$shipped") carries test hooks: $(echo $found)"
done
echo "no test hook in $(basename "$quarrow_exe") or $(basename "$dll")"
test_strings="$(all_strings "$test_dll")"
for name in QUARROW_AGENT_FAIL_ALLOCATION QUARROW_AGENT_FAIL_PROTECTION; do
    grep -q "$name" <<< "$test_strings" || fail "the agent's test variant $test_dll lacks $name"
done
hooked_strings="$(all_strings "$hooked_program")"
grep -q SetRegionTestHook <<< "$hooked_strings" || fail "$hooked_program lacks SetRegionTestHook"
echo "test builds carry their hooks"
