#!/usr/bin/env bash
# The agents' builds, read by outside tools: libquarrow (x64) and
# libquarrow32 (32-bit x86) each import kernel32 alone, export
# QuarrowAgentImport at ordinal 1 and nothing else under their own DLL name,
# carry their own TLS directory of their machine's width (40 bytes for
# IMAGE_TLS_DIRECTORY64, 24 for IMAGE_TLS_DIRECTORY32) and a PDB, and Windows
# reads their version resource as 1.5.0.
# The shipped quarrow.exe and agents carry no test hook: `strings` finds none
# of the hooks' names in them, and finds them in the test builds that have
# the hooks (so that the check looks for what a hook leaves).
#   agent_imports.sh VERSION_PROGRAM QUARROW_EXE TEST_DLL HOOKED_TEST_PROGRAM MACHINE:DLL...
#   (MACHINE: x64 or x86)
set -euo pipefail
# Matches read here-strings, not pipes: grep -q stops at its first match, and
# under pipefail the writer's broken pipe would count as no match.
version_program="$1"; quarrow_exe="$2"; test_dll="$3"; hooked_program="$4"; rows_hooked_program="$5"; shift 5
fail() { echo "FAIL: $*" >&2; exit 1; }

shipped=("$quarrow_exe")
for spec in "$@"; do
  machine="${spec%%:*}"; dll="${spec#*:}"
  name="$(basename "$dll")"
  shipped+=("$dll")
  echo "== $name ($machine)"
  case "$machine" in
    x64) format="COFF-x86-64"; tls_size="0x28" ;;
    x86) format="COFF-i386"; tls_size="0x18" ;;
    *) fail "unknown machine $machine" ;;
  esac

  headers="$(llvm-readobj --file-headers "$dll")"
  grep -q "^Format: $format\$" <<<"$headers" || fail "$name is not $format"
  grep -q "TLSTableSize: $tls_size\$" <<<"$headers" || fail "$name: the TLS directory is not $tls_size bytes"
  echo "format: $format, TLS directory of $tls_size bytes"

  imports="$(llvm-readobj --coff-imports "$dll" | awk '/^ *Name: / { print $2 }' | sort -u)"
  [ "$imports" = "KERNEL32.dll" ] || fail "$name imports other than KERNEL32.dll: $(echo $imports)"
  echo "imports: $imports"

  exports="$(llvm-readobj --coff-exports "$dll" | awk '/Ordinal:/ { o = $2 } /Name: [^ ]/ { print o " " $2 }')"
  [ "$exports" = "1 QuarrowAgentImport" ] || fail "$name exports are not exactly QuarrowAgentImport at ordinal 1: $exports"
  grep -q "DLL name: $name\$" <<<"$(llvm-objdump -p "$dll")" || fail "the export table of $name names another DLL"
  echo "exports: $exports (from $name)"

  tls="$(llvm-readobj --coff-tls-directory "$dll")"
  grep -Eq 'AddressOfIndex: 0x[0-9A-Fa-f]*[1-9A-Fa-f]' <<<"$tls" || fail "$name: no TLS index: $tls"
  echo "TLS directory present"

  [ -f "${dll%.dll}.pdb" ] || fail "no PDB beside $dll"

  version="$("${QUARROW_WINE:-$QUARROW_SOURCE_DIR/scripts/wine-run.sh}" "$version_program" "Z:${dll//\//\\}" | tr -d '\r')"
  [ "$version" = "file 1.5.0.0 product 1.5.0.0 string 1.5.0" ] || fail "$name: version resource reads: $version"
  echo "version: $version"
done

# Test hooks: the agent's environment variables, the engine's region hook and
# the store's rows hook (its refusal text).
hook_names=(QUARROW_AGENT_FAIL_ALLOCATION QUARROW_AGENT_FAIL_PROTECTION SetRegionTestHook "rows test hook")
# Every string of a file, single-byte and UTF-16LE.
all_strings() { strings -a "$1"; strings -a -el "$1"; }
for file in "${shipped[@]}"; do
    found="$(all_strings "$file" | grep -E -o "$(IFS='|'; echo "${hook_names[*]}")" | sort -u || true)"
    [ -z "$found" ] || fail "$(basename "$file") carries test hooks: $(echo $found)"
done
echo "no test hook in $(for f in "${shipped[@]}"; do basename "$f"; done | tr '\n' ' ')"
test_strings="$(all_strings "$test_dll")"
for name in QUARROW_AGENT_FAIL_ALLOCATION QUARROW_AGENT_FAIL_PROTECTION; do
    grep -q "$name" <<< "$test_strings" || fail "the agent's test variant $test_dll lacks $name"
done
hooked_strings="$(all_strings "$hooked_program")"
grep -q SetRegionTestHook <<< "$hooked_strings" || fail "$hooked_program lacks SetRegionTestHook"
grep -q "rows test hook" <<< "$(all_strings "$rows_hooked_program")" || fail "$rows_hooked_program lacks the rows test hook"
echo "test builds carry their hooks"
