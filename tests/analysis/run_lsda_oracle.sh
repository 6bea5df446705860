#!/usr/bin/env bash
# lsda_oracle: the landing pads that the analysis reads from gcc-style
# exception tables, held against the real tools, on crt_catch.cpp built for
# 32-bit x86 (DWARF frames: .eh_frame names the LSDA) and x64 (the LSDA in
# the unwind information's handler data):
#  - the FDEs with an LSDA against `llvm-dwarfdump --eh-frame` (whole image);
#  - on x64, every LSDA read against the handler data that
#    `llvm-readobj --unwind` places after __gxx_personality_seh0's RVA;
#  - main's landing pads against the compiler's own labels: the assembly
#    listing names each call site's landing pad ("jumps to .LtmpN"); those
#    labels are given symbol names in the listing, which is then assembled
#    and linked, so that the object's symbol table gives their offsets;
#  - every landing pad is a block start of main.
# Usage: run_lsda_oracle.sh <lsda_check.exe>
set -euo pipefail
CHECKER="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SRC="$ROOT/tests/fixtures/crt_catch.cpp"
tool() { command -v "$1-14" || command -v "$1"; }
CLANGXX="$(tool clang++)"
DWARFDUMP="$(tool llvm-dwarfdump)"
READOBJ="$(tool llvm-readobj)"
OBJDUMP="$(tool llvm-objdump)"
PDBUTIL="$(tool llvm-pdbutil)"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/lsda-oracle.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
fail=0
check() {  # check <what> <expected file> <actual file>
  if ! diff -u "$2" "$3" > "$WORK/diff.txt"; then
    echo "FAIL: $1"; cat "$WORK/diff.txt"; fail=1
  else
    echo "ok: $1"
  fi
}

for arch in x86 x64; do
  echo "== $arch"
  if [ "$arch" = x86 ]; then
    target=i686-w64-mingw32; symbol=_main
    G=/usr/lib/gcc/i686-w64-mingw32/12-posix
    start=(-nostartfiles /usr/i686-w64-mingw32/lib/crt2.o "$G/crtbegin.o")
    end=(-lstdc++ -Wl,-Bstatic -lpthread "$G/crtend.o")
  else
    target=x86_64-w64-mingw32; symbol=main
    G=/usr/lib/gcc/x86_64-w64-mingw32/12-posix
    start=()
    end=(-lpthread)
  fi
  D="$WORK/$arch"; mkdir -p "$D"
  "$CLANGXX" --target=$target -O1 -gcodeview -g -fms-extensions -std=c++20 \
    -isystem "$G/include/c++" -isystem "$G/include/c++/$target" -S "$SRC" -o "$D/catch.s"
  # The landing pads the listing names, then the listing with a symbol at
  # each of them and at the end of main.
  # (Private labels start with ".L" on x64 and with "L" on 32-bit x86.)
  grep -oE 'jumps to \.?Ltmp[0-9]+' "$D/catch.s" | awk '{print $3}' | sort -u > "$D/pad-labels.txt"
  [ -s "$D/pad-labels.txt" ] || { echo "FAIL: the listing names no landing pad"; exit 1; }
  awk -v main="$symbol:" 'NR == FNR { n = $1; sub(/^\.?Ltmp/, "", n); pad[$1 ":"] = "quarrow_pad_" n; next }
       { print }
       $0 in pad { print pad[$0] ":" }
       index($0, main) == 1 { inmain = 1 }
       inmain && /^\.?Lfunc_end[0-9]+:$/ { print "quarrow_main_end:"; inmain = 0 }' \
    "$D/pad-labels.txt" "$D/catch.s" > "$D/labelled.s"
  "$CLANGXX" --target=$target -c "$D/labelled.s" -o "$D/catch.o"
  "$CLANGXX" --target=$target -fuse-ld=lld -L"$G" "${start[@]}" "$D/catch.o" -o "$D/catch.exe" -static \
    "${end[@]}" "-Wl,--pdb=$D/catch.pdb"
  "$OBJDUMP" -t "$D/catch.o" | perl -ane '
      $v{$F[-1]} = hex($F[-2]) if $F[-1] =~ /^(\Q'"$symbol"'\E|quarrow_\w+)$/;
      END { printf "size %x\n", $v{quarrow_main_end} - $v{"'"$symbol"'"};
            printf "pad %x\n", $v{$_} - $v{"'"$symbol"'"} for grep { /^quarrow_pad_/ } keys %v }' > "$D/object.txt"

  "$ROOT/scripts/wine-run.sh" "$CHECKER" "Z:$D/catch.exe" main | tr -d '\r' > "$D/ours.txt"
  read -r _ mainAddress mainSize < <(grep '^function ' "$D/ours.txt")
  [ "$(printf 'size %x' $((0x$mainSize)))" = "$(grep '^size ' "$D/object.txt")" ] ||
    { echo "FAIL: main's size in the PDB ($mainSize) is not the listing's ($(grep '^size ' "$D/object.txt"))"; exit 1; }
  grep '^pad ' "$D/object.txt" | while read -r _ offset; do printf 'pad %x\n' $((0x$mainAddress + 0x$offset)); done |
    sort > "$D/expected-pads.txt"
  grep '^pad ' "$D/ours.txt" | sort > "$D/our-pads.txt"
  check "$arch: main's landing pads are the compiler's" "$D/expected-pads.txt" "$D/our-pads.txt"
  sed 's/^pad /block /' "$D/expected-pads.txt" > "$D/expected-blocks.txt"
  grep '^block ' "$D/ours.txt" | sort > "$D/our-blocks.txt"
  comm -23 "$D/expected-blocks.txt" "$D/our-blocks.txt" > "$D/missing.txt"
  check "$arch: every landing pad of main starts a block" /dev/null "$D/missing.txt"

  if [ "$arch" = x86 ]; then
    "$DWARFDUMP" --eh-frame "$D/catch.exe" | perl -ne '
        ($b, $e) = (hex $1, hex $2) if / FDE cie=.* pc=([0-9a-f]+)\.\.\.([0-9a-f]+)/;
        printf "fde %x %x %x\n", $b, $e, hex $1 if /LSDA Address: ([0-9a-f]+)/;' |
      sort > "$D/expected-fdes.txt"
    grep '^fde ' "$D/ours.txt" | sort > "$D/our-fdes.txt"
    [ -s "$D/expected-fdes.txt" ] || { echo "FAIL: llvm-dwarfdump lists no FDE with an LSDA"; exit 1; }
    check "x86: the FDEs with an LSDA are llvm-dwarfdump's" "$D/expected-fdes.txt" "$D/our-fdes.txt"
  else
    # __gxx_personality_seh0's address: its public symbol's section offset
    # plus the section's address.
    read -r section offset < <("$PDBUTIL" dump -publics "$D/catch.pdb" |
      perl -ne 'if (/`__gxx_personality_seh0`/) { $n = 1; next } if ($n && /addr = (\d+):(\d+)/) { print "$1 $2\n"; exit }')
    personality=$("$OBJDUMP" -h "$D/catch.exe" |
      perl -ane 'printf "%x", hex($F[3]) + '"$offset"' if $F[0] eq "'"$((section - 1))"'"')
    [ -n "$personality" ] || { echo "FAIL: no __gxx_personality_seh0 in the PDB"; exit 1; }
    # The handler data of a runtime function: after the 4-byte header, the
    # unwind codes (2 bytes each, an even count) and the handler's RVA.
    "$READOBJ" --unwind "$D/catch.exe" | perl -ne '
        $s = hex $1 if /StartAddress: \(0x([0-9A-Fa-f]+)\)/;
        $u = hex $1 if /UnwindInfoAddress: \(0x([0-9A-Fa-f]+)\)/;
        $c = $1 if /UnwindCodeCount: (\d+)/;
        printf "lsda %x %x\n", $s, $u + 4 + 2 * ($c + $c % 2) + 4
          if /Handler: \(0x([0-9A-Fa-f]+)\)/ && sprintf("%x", hex $1) eq "'"$personality"'";' |
      sort > "$D/readobj-lsdas.txt"
    grep '^lsda ' "$D/ours.txt" | sort > "$D/our-lsdas.txt"
    comm -23 "$D/our-lsdas.txt" "$D/readobj-lsdas.txt" > "$D/unexpected.txt"
    check "x64: every LSDA read is where llvm-readobj puts __gxx_personality_seh0's data" /dev/null "$D/unexpected.txt"
    grep -q "^lsda $mainAddress " "$D/readobj-lsdas.txt" ||
      { echo "FAIL: llvm-readobj names no __gxx_personality_seh0 data for main"; fail=1; }
    grep -q "^lsda $mainAddress " "$D/our-lsdas.txt" || { echo "FAIL: main's LSDA was not read"; fail=1; }
  fi
done
exit $fail
