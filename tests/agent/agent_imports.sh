#!/usr/bin/env bash
# libquarrow's build, read by outside tools: it imports kernel32 alone,
# exports QuarrowAgentImport at ordinal 1 and nothing else, carries its own
# TLS directory and a PDB, and Windows reads its version resource as 1.5.0.
#   agent_imports.sh DLL VERSION_PROGRAM
set -euo pipefail
dll="$1"; version_program="$2"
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
