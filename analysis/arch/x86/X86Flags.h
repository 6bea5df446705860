#pragma once
// Internal to the analysis: which status flags of EFLAGS an x64 or 32-bit x86
// instruction writes and which it reads. Every reader of Capstone's flags
// detail goes through here.
//
// Capstone 4 keeps an x87 instruction's FPU condition codes (C0-C3) in the
// same field as the EFLAGS of every other instruction (the eflags/fpu_flags
// union of cs_x86), and its X86_FPU_FLAGS_* bits overlap the X86_EFLAGS_*
// ones: `fldz` reads as "modifies CF", `fcom` as "modifies ZF", while the
// field of `fcomi`, which does write ZF, PF and CF, names none of them. Nor
// does its FPU group mark every x87 instruction (`fnstsw`, `fnstcw`,
// `fcmovnb`, `fldl2t` and some `fstp` forms lack it). So the field is read as
// EFLAGS only for instructions outside the x87 set, told by their escape
// opcode (D8-DF), fwait (9B) or the FPU group; the few x87 instructions that
// touch EFLAGS are named here:
//  - fcomi, fcomip, fucomi, fucomip set ZF, PF and CF by the comparison and
//    clear OF, SF and AF;
//  - fcmovcc reads CF, ZF or PF, as the jcc of the same condition does.
// Every other x87 instruction leaves EFLAGS alone. Outside the x87 set the
// flag inputs that Capstone 4 leaves unnamed are added (the carry into adc,
// sbb, adcx, rcl and rcr, cmc's, adox's and into's, the flags lahf and pushf
// copy).

#include <capstone/capstone.h>

#include <cstdint>

namespace X86Flags {

// The status flags, as bits of EFLAGS.
inline constexpr uint32_t kCF = 0x001;
inline constexpr uint32_t kPF = 0x004;
inline constexpr uint32_t kAF = 0x010;
inline constexpr uint32_t kZF = 0x040;
inline constexpr uint32_t kSF = 0x080;
inline constexpr uint32_t kOF = 0x800;
inline constexpr uint32_t kStatus = kCF | kPF | kAF | kZF | kSF | kOF;

struct FlagUse {
    uint32_t written = 0;  // set, cleared, computed or left undefined
    uint32_t read = 0;     // tested
};

// Whether the instruction is an x87 one (its flags detail holds C0-C3).
bool IsX87(const cs_insn& insn);

// The status flags the decoded instruction (with details) writes and reads.
FlagUse StatusFlags(const cs_insn& insn);

} // namespace X86Flags
