#pragma once
// Capstone 4 (Debian's build) under the names that the analysis code uses.
//
// Newer Capstone releases call the 64-bit ARM architecture "AArch64"; this
// build still calls it ARM64 (cs_arm64, ARM64_INS_*, ARM64_REG_*), and the
// architecture numbers differ between releases: always use the enumerator
// names, never numbers (in this build 4 is PowerPC, not X86).
//
// Further differences of this build that the analyzer works around:
//  - ARM64 `bl` and `blr` are in the JUMP group, not CALL: calls are told by
//    instruction id.
//  - ARM64 `cmp`, `cmn` and `tst` report their first source operand as
//    written; value tracking must not drop that register's fact
//    (Arm64OperandWriteIsBogus).
//  - Aliases come back under their own ids; there is no alias_id/is_alias.
//    `subs`/`adds` are SUB/ADD with update_flags set.
//  - `udf` and the pointer-authentication branches (`braa`, `braaz`, `brab`,
//    `brabz`, `blraa`..., `retaa`, `retab`) do not decode at all; the
//    analyzer recognises their encodings itself (DecodeArm64Unsupported).
//  - x86 `ud1` decodes as `ud2b` (X86_INS_UD2B).
//  - x86 flags: an x87 instruction's C0-C3 share the detail field of EFLAGS
//    (the eflags/fpu_flags union), and the FPU group misses some x87
//    instructions; read that field only through X86Flags::StatusFlags
//    (analysis/arch/x86/X86Flags.h).

#include <capstone/capstone.h>

#include <cstdint>

#if CS_API_MAJOR < 6
#define CS_ARCH_AARCH64 CS_ARCH_ARM64
#endif

namespace CapstoneCompat {

inline bool Arm64OperandWriteIsBogus(unsigned id)
{
    return id == ARM64_INS_CMP || id == ARM64_INS_CMN || id == ARM64_INS_TST;
}

// ARM64 encodings this Capstone cannot decode but whose control flow matters.
enum class Arm64Unsupported : uint8_t {
    None,
    Return,        // retaa, retab, eretaa, eretab
    IndirectJump,  // braa, brab, braaz, brabz (register in Rn)
    IndirectCall,  // blraa, blrab, blraaz, blrabz
    Undefined,     // udf #imm16
};

struct Arm64UnsupportedInfo {
    Arm64Unsupported kind = Arm64Unsupported::None;
    const char* mnemonic = "";
};

inline Arm64UnsupportedInfo DecodeArm64Unsupported(uint32_t w)
{
    switch (w) {
    case 0xD65F0BFF: return {Arm64Unsupported::Return, "retaa"};
    case 0xD65F0FFF: return {Arm64Unsupported::Return, "retab"};
    case 0xD69F0BFF: return {Arm64Unsupported::Return, "eretaa"};
    case 0xD69F0FFF: return {Arm64Unsupported::Return, "eretab"};
    default: break;
    }
    if ((w & 0xFFFFFC1F) == 0xD61F081F) return {Arm64Unsupported::IndirectJump, "braaz"};
    if ((w & 0xFFFFFC1F) == 0xD61F0C1F) return {Arm64Unsupported::IndirectJump, "brabz"};
    if ((w & 0xFFFFFC00) == 0xD71F0800) return {Arm64Unsupported::IndirectJump, "braa"};
    if ((w & 0xFFFFFC00) == 0xD71F0C00) return {Arm64Unsupported::IndirectJump, "brab"};
    if ((w & 0xFFFFFC1F) == 0xD63F081F) return {Arm64Unsupported::IndirectCall, "blraaz"};
    if ((w & 0xFFFFFC1F) == 0xD63F0C1F) return {Arm64Unsupported::IndirectCall, "blrabz"};
    if ((w & 0xFFFFFC00) == 0xD73F0800) return {Arm64Unsupported::IndirectCall, "blraa"};
    if ((w & 0xFFFFFC00) == 0xD73F0C00) return {Arm64Unsupported::IndirectCall, "blrab"};
    if ((w & 0xFFFF0000) == 0) return {Arm64Unsupported::Undefined, "udf"};
    return {};
}

} // namespace CapstoneCompat
