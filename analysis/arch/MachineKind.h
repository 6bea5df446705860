#pragma once
// The machine of an analysed image. Which one an image has is decided once,
// when it is loaded; everything that depends on it lives in the instruction
// set chosen then (analysis/arch/InstructionSet.h).

#include <cstdint>

enum class MachineKind : uint8_t {
    X64,    // IMAGE_FILE_MACHINE_AMD64 (0x8664)
    Arm64,  // IMAGE_FILE_MACHINE_ARM64 (0xAA64)
    X86,    // IMAGE_FILE_MACHINE_I386 (0x14C)
};
