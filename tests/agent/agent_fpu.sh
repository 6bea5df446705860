#!/usr/bin/env bash
# The agents' code, read by llvm-objdump: the agent runs on the program's
# threads, inside its exception dispatch, on the program's own floating-point
# state, so neither libquarrow (x64) nor libquarrow32 (32-bit x86) may hold
# an x87 or MMX instruction (with eight values on the program's x87 stack, or
# in MMX state, an x87 load reads the indefinite value); libquarrow32 holds
# no SSE instruction either, and its only lock cmpxchg8b are the retry loops
# of read-modify-write operations (a lone one is a 64-bit atomic load, which
# writes, and faults on the agent's read-only views).
#
# Every procedure that the DLL's PDB lists is disassembled on its own; the
# rest of .text must be padding, import thunks or the jump tables that those
# procedures index, so that no code goes unread.
#   agent_fpu.sh MACHINE:DLL...   (MACHINE: x64 or x86; the PDB lies beside the DLL)
set -euo pipefail
for tool in llvm-objdump llvm-pdbutil python3; do
  command -v "$tool" > /dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

python3 - "$@" <<'PY'
import re
import struct
import subprocess
import sys


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def run(*args):
    result = subprocess.run(list(args), capture_output=True, text=True)
    if result.returncode != 0:
        fail(" ".join(args) + ": " + result.stderr.strip())
    return result.stdout


def sections(dll):
    """Section number (1-based, as the PDB counts) -> (name, virtual address, size)."""
    out = {}
    for m in re.finditer(r"^\s*(\d+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)", run("llvm-objdump", "-h", dll), re.M):
        out[int(m.group(1)) + 1] = (m.group(2), int(m.group(4), 16), int(m.group(3), 16))
    return out


def procedures(pdb, secs):
    """(start, end, name) of every S_GPROC32 / S_LPROC32 of the PDB."""
    procs = []
    pattern = (r"S_[GL]PROC32 \[size = \d+\] `(.*)`\n\s*parent = \d+, end = \d+, "
               r"addr = (\d+):(\d+), code size = (\d+)")
    for m in re.finditer(pattern, run("llvm-pdbutil", "dump", "-symbols", pdb)):
        start = secs[int(m.group(2))][1] + int(m.group(3))
        procs.append((start, start + int(m.group(4)), m.group(1)))
    return sorted(procs)


def disassemble(dll, start, stop):
    """(address, mnemonic, operands) of [start, stop)."""
    text = run("llvm-objdump", "-d", "--no-show-raw-insn", "--start-address=%#x" % start,
               "--stop-address=%#x" % stop, dll)
    out = []
    for line in text.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if m:
            out.append((int(m.group(1), 16), m.group(2), m.group(3)))
    return out


def text_bytes(dll):
    """The raw bytes and virtual address of the image's .text."""
    data = open(dll, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    wide = struct.unpack_from("<H", data, pe + 24)[0] == 0x20B  # PE32+
    base = struct.unpack_from("<Q", data, pe + 48)[0] if wide else struct.unpack_from("<I", data, pe + 52)[0]
    for i in range(count):
        at = pe + 24 + optional + 40 * i
        if data[at:at + 8].rstrip(b"\0") == b".text":
            size, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            return data[raw_at:raw_at + min(size, raw_size)], base + rva
    fail(dll + " has no .text")


class Code:
    """The DLL's .text disassembled once from its start; a range whose start
    is an instruction of that sweep is read from it (the sweep is in step
    there, and code has no data inside), any other range on its own."""

    def __init__(self, dll, start, stop):
        self.dll = dll
        self.sweep = disassemble(dll, start, stop)
        self.index = {address: i for i, (address, _, _) in enumerate(self.sweep)}

    def range(self, start, stop):
        i = self.index.get(start)
        if i is None:
            return disassemble(self.dll, start, stop)
        out = []
        while i < len(self.sweep) and self.sweep[i][0] < stop:
            out.append(self.sweep[i])
            i += 1
        return out


def forbidden(machine, mnemonic, operands):
    """Why the instruction touches the x87, MMX or (x86) SSE state, or None."""
    # Every x87 mnemonic starts with f (fld, fild, fistp, fnstcw, fxsave ...).
    if mnemonic.startswith("f") or mnemonic == "wait":
        return "x87"
    if mnemonic == "emms" or re.search(r"%mm\d", operands):
        return "MMX"
    if machine == "x86" and (re.search(r"%[xyz]mm\d", operands) or mnemonic in ("ldmxcsr", "stmxcsr")):
        return "SSE"
    return None


def check(machine, dll):
    name = dll.rsplit("/", 1)[-1]
    secs = sections(dll)
    procs = procedures(dll[:-4] + ".pdb", secs)
    if not procs:
        fail(name + ": its PDB lists no procedure")
    names = " ".join(p[2] for p in procs)
    for needed in ("ProbeExceptionHandlerFast", "ProbeExceptionHandlerStable", "ProbeContinueHandler",
                   "AgentCore::HandleException<", "AgentCore::RecordHit"):
        if needed not in names:
            fail("%s: the PDB lists no procedure %s" % (name, needed))

    raw, text_start = text_bytes(dll)
    text_end = text_start + len(raw)
    sweep = Code(dll, text_start, text_end)
    problems = []
    tables = set()
    count = 0
    for start, end, proc in procs:
        code = sweep.range(start, end)
        count += len(code)
        for i, (address, mnemonic, operands) in enumerate(code):
            why = forbidden(machine, mnemonic, operands)
            if why:
                problems.append("%s instruction %s %s at %#x in %s" % (why, mnemonic, operands, address, proc))
            if machine == "x86" and mnemonic == "cmpxchg8b":
                after = code[i + 1] if i + 1 < len(code) else None
                target = re.match(r"0x([0-9a-f]+)", after[2]) if after and after[1] == "jne" else None
                if not target or int(target.group(1), 16) > address:
                    problems.append("lock cmpxchg8b outside a retry loop (a 64-bit atomic load) at %#x in %s"
                                    % (address, proc))
            # Jump tables: x86 indexes an absolute table, x64 takes a table's
            # address for its relative entries.
            m = re.match(r"\*(\d+)\(,%\w+,4\)$", operands) if mnemonic == "jmpl" else None
            if m:
                tables.add(int(m.group(1)))
            m = re.search(r"# 0x([0-9a-f]+)", operands) if mnemonic == "leaq" else None
            if m:
                tables.add(int(m.group(1), 16))

    # The rest of .text: padding, import thunks and jump tables only.
    inside = lambda a: any(s <= a < e for s, e, _ in procs)
    gaps, at = [], text_start
    for start, end, _ in procs:
        if start > at:
            gaps.append((at, start))
        at = max(at, end)
    if at < text_end:
        gaps.append((at, text_end))
    table_bytes = 0
    for gap_start, gap_end in gaps:
        ranges, at = [], gap_start
        for base in sorted(t for t in tables if gap_start <= t < gap_end):
            if base < at:
                continue
            entry = base
            while entry + 4 <= gap_end:
                word = struct.unpack_from("<i", raw, entry - text_start)[0]
                target = (word & 0xFFFFFFFF) if machine == "x86" else base + word
                if not inside(target):
                    break
                entry += 4
            if entry > base:
                ranges.append((at, base))
                at = entry
                table_bytes += entry - base
        ranges.append((at, gap_end))
        for start, stop in ranges:
            if start >= stop:
                continue
            for address, mnemonic, operands in sweep.range(start, stop):
                # An import thunk: jmp through its import address slot.
                thunk = mnemonic in ("jmpl", "jmpq") and re.match(r"\*(\d+$|0x[0-9a-f]+$|-?\d+\(%rip\))", operands)
                if not (mnemonic in ("nop", "int3", "nopw", "nopl", "xchgw") or thunk):
                    problems.append("code outside every procedure of the PDB at %#x: %s %s"
                                    % (address, mnemonic, operands))
    if problems:
        fail("%s (%s):\n  %s" % (name, machine, "\n  ".join(problems[:40])))
    print("%s (%s): %d procedures, %d instructions, %d bytes of jump tables: no %s instruction"
          % (name, machine, len(procs), count, table_bytes, "x87, MMX or SSE" if machine == "x86" else "x87 or MMX"))


if len(sys.argv) < 2:
    fail("usage: agent_fpu.sh MACHINE:DLL...")
for spec in sys.argv[1:]:
    machine, dll = spec.split(":", 1)
    if machine not in ("x64", "x86"):
        fail("unknown machine " + machine)
    check(machine, dll)
PY
