#!/usr/bin/env bash
# blocks_funclets: `quarrow analyze` of the Visual C++ ABI fixture vc_unwind
# (x64, ARM64 and 32-bit x86) gives every catch and cleanup funclet a block that
# starts at the funclet's own address. The funclets come from outside
# quarrow: the object's ?dtor$ and ?catch$ symbols, placed by their parent
# function's address in the PDB's publics; on x64 also the function-table
# entries (llvm-readobj --unwind) that begin inside a procedure of the PDB.
# The code after a try statement that a catch funclet returns to (the
# object's $ehgcr_ labels) starts a block too, unless it is a lone jump
# (llvm-objdump), whose target then does. The ARM64 build is analysed the
# same way (nothing ARM64 runs here).
# Usage: run_funclets.sh <quarrow.exe> <fixture dir> <work dir>
set -euo pipefail
QUARROW="$1"; FIXTURES="$2"; WORK="$3"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tool() { command -v "$1-14" || command -v "$1"; }
NM="$(tool llvm-nm)"; READOBJ="$(tool llvm-readobj)"; PDBUTIL="$(tool llvm-pdbutil)"; OBJDUMP="$(tool llvm-objdump)"
rm -rf "$WORK"; mkdir -p "$WORK"
cd "$WORK"   # quarrow's log folder goes here

for arch in x64 arm64 x86; do
  image="$FIXTURES/vc_unwind-$arch.exe"
  "$ROOT/scripts/wine-run.sh" "$QUARROW" analyze -i "Z:$image" -o "Z:$WORK/$arch.hitdb" > "$WORK/$arch.log" 2>&1 \
    || { cat "$WORK/$arch.log"; echo "FAIL: quarrow analyze of $image" >&2; exit 1; }
  sqlite3 "$WORK/$arch.hitdb" "SELECT start_address FROM basic_blocks;" > "$WORK/$arch.blocks"
  "$NM" --defined-only "$FIXTURES/obj/vc_unwind-$arch-vc_unwind.obj" > "$WORK/$arch.nm"
  "$PDBUTIL" dump -publics -symbols "$FIXTURES/vc_unwind-$arch.pdb" > "$WORK/$arch.pdb.txt"
  "$OBJDUMP" -h "$image" > "$WORK/$arch.sections"
  "$OBJDUMP" -d --no-show-raw-insn "$image" > "$WORK/$arch.disasm"
  if [ "$arch" = x64 ]; then
    "$READOBJ" --unwind "$image" > "$WORK/$arch.unwind"
  else
    : > "$WORK/$arch.unwind"
  fi
  python3 - "$arch" "$WORK" <<'PY'
import re, sys
arch, work = sys.argv[1], sys.argv[2]
# Section 1 of the PDB is the image's first section.
text = int(re.search(r"^\s*0 \S+\s+[0-9a-f]+ ([0-9a-f]+)", open(f"{work}/{arch}.sections").read(), re.M)[1], 16)
blocks = {int(l) for l in open(f"{work}/{arch}.blocks") if l.strip()}
pdb = open(f"{work}/{arch}.pdb.txt").read()
publics = {m[0]: text + int(m[1]) for m in re.findall(r"S_PUB32 \[size = \d+\] `([^`]+)`\s+flags = [^,]*, addr = 0001:(\d+)", pdb)}
procedures = [(text + int(m[1]), text + int(m[1]) + int(m[2])) for m in
              re.findall(r"S_[GL]PROC32 \[size = \d+\] `([^`]+)`\s+parent = \d+, end = \d+, addr = 0001:(\d+), code size = (\d+)", pdb)]
symbols = {}
for line in open(f"{work}/{arch}.nm"):
    parts = line.split()
    if len(parts) == 3:
        symbols[parts[2]] = int(parts[0], 16)
funclets = {}
for name, offset in symbols.items():
    if not (name.startswith("?dtor$") or name.startswith("?catch$")):
        continue
    parents = [p for p in symbols if p in publics and not p.startswith("?dtor$") and not p.startswith("?catch$")
               and p in name and symbols[p] <= offset]
    if len(parents) != 1:
        sys.exit(f"FAIL: {arch}: no single parent function for {name}: {parents}")
    funclets[name] = publics[parents[0]] + offset - symbols[parents[0]]
kinds = {n.split("$")[0] for n in funclets}
if kinds != {"?dtor", "?catch"}:
    sys.exit(f"FAIL: {arch}: the object names funclets {sorted(funclets)}, expected cleanup and catch funclets")
if arch == "x64":
    starts = [int(s, 16) for s in re.findall(r"StartAddress: \(0x([0-9A-Fa-f]+)\)", open(f"{work}/{arch}.unwind").read())]
    inner = {s for s in starts if any(lo < s < hi for lo, hi in procedures)}
    if inner != set(funclets.values()):
        sys.exit(f"FAIL: x64: function-table entries inside procedures {sorted(map(hex, inner))}, "
                 f"funclet symbols {sorted(map(hex, funclets.values()))}")
missing = {n: hex(a) for n, a in funclets.items() if a not in blocks}
if missing:
    sys.exit(f"FAIL: {arch}: no block starts at the funclets {missing}")
# Catch continuations: each $ehgcr_ label belongs to the function whose
# symbol comes last before it.
code = {int(m[0], 16): (m[1], m[2]) for m in
        re.findall(r"^\s*([0-9a-f]+):\s+(\S+)\s*(\S*)", open(f"{work}/{arch}.disasm").read(), re.M)}
continuations = {}
for name, offset in symbols.items():
    if not name.startswith("$ehgcr_"):
        continue
    before = [p for p in symbols if p in publics and symbols[p] <= offset]
    last = max(symbols[p] for p in before)
    parents = [p for p in before if symbols[p] == last]
    if len(parents) != 1:
        sys.exit(f"FAIL: {arch}: no single parent function for {name}: {parents}")
    continuations[name] = publics[parents[0]] + offset - symbols[parents[0]]
if len(continuations) != 2:
    sys.exit(f"FAIL: {arch}: the object names catch continuations {sorted(continuations)}, expected two")
for name, address in continuations.items():
    if address in blocks:
        continue
    mnemonic, operand = code.get(address, ("", ""))
    if mnemonic in ("jmp", "b") and operand.startswith("0x") and int(operand, 16) in blocks:
        continue
    sys.exit(f"FAIL: {arch}: no block starts at the catch continuation {name} at {hex(address)} "
             f"({mnemonic} {operand})")
print(f"{arch}: {len(funclets)} funclets, each a block start: " +
      ", ".join(f"{n} at {hex(a)}" for n, a in sorted(funclets.items(), key=lambda x: x[1])) +
      "; catch continuations: " + ", ".join(f"{n} at {hex(a)}" for n, a in sorted(continuations.items())))
PY
done
echo "PASS: blocks_funclets"
