#pragma once
// Moves one instruction into a 32-byte out-of-line stub at another address.
//
// The relocator decides whether the instruction under a probe can run from a
// stub and, when it can, produces the stub's code and a map that tells which
// stub bytes stand for which address of the program's own code. It is pure:
// it reads only the bytes it is given and never touches a process. The engine
// turns its results into stub records; nothing here knows about pools.
//
// This header is free of Capstone so that the engine can include it; the
// rewriting rules live in analysis/arch (RelocatorRules.h and the x86 and
// ARM64 rewriters).

#include "analysis/arch/MachineKind.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// The instruction set a relocator rewrites (values are part of its interface).
enum class RelocatorArchitecture : int32_t {
    Arm64 = 1,
    X86 = 2,  // 32-bit x86
    X64 = 3,
};

// The relocator for the code of an image of the given machine.
constexpr RelocatorArchitecture RelocatorArchitectureFor(MachineKind machine)
{
    switch (machine) {
    case MachineKind::Arm64: return RelocatorArchitecture::Arm64;
    case MachineKind::X86: return RelocatorArchitecture::X86;
    case MachineKind::X64: break;
    }
    return RelocatorArchitecture::X64;
}

enum class RelocationStatus : uint32_t {
    Relocate = 0,     // the stub runs the instruction
    EmulateCall = 1,  // the call is performed by the hit handler (ARM64) or by the stub's own code (x86, x64)
    FallBack = 2,     // no stub: the probe is taken out instead
};

enum class RelocationClass : uint32_t {
    Plain = 0,
    PcRelative = 1,
    Jump = 2,
    ConditionalJump = 3,
    IndirectJump = 4,
    Return = 5,
    DirectCall = 6,
    IndirectCall = 7,
    Exclusive = 8,
    Transaction = 9,
    Trap = 10,
    Undecodable = 11,
};

enum class RelocationReason : uint32_t {
    None = 0,
    Undecodable = 1,
    Trap = 2,
    IndirectCall = 3,
    Exclusive = 4,
    Transaction = 5,
    OutOfReach = 6,
    Unsupported = 7,
};

// One emitted piece of stub code.
struct StubMapRecord {
    uint32_t stubOffset = 0;     // where the piece begins in the stub
    uint64_t address = 0;        // the program address the piece stands for
    bool atInstruction = false;  // true: carries out the instruction itself (address = the instruction's);
                                 // false: a branch that leaves the stub (address = its destination)

    bool operator==(const StubMapRecord&) const = default;
};

struct RelocationResult {
    RelocationStatus status = RelocationStatus::FallBack;
    RelocationClass instructionClass = RelocationClass::Undecodable;
    RelocationReason reason = RelocationReason::Undecodable;
    uint32_t length = 0;              // of the decoded instruction; 0 when decoding failed
    std::vector<uint8_t> code;        // the stub's code from its first byte; empty for a fall back
    std::vector<StubMapRecord> map;   // one record per emitted piece, in emission order
    uint64_t callTarget = 0;          // emulated call: the callee
    uint64_t returnAddress = 0;       // emulated call: the address after the call instruction
};

class InstructionRelocator {
public:
    // Opens the decoder; Capstone failures throw std::runtime_error, an
    // architecture value outside the enumeration std::invalid_argument.
    explicit InstructionRelocator(RelocatorArchitecture architecture);
    ~InstructionRelocator();
    InstructionRelocator(InstructionRelocator&&) noexcept;
    InstructionRelocator& operator=(InstructionRelocator&&) noexcept;
    InstructionRelocator(const InstructionRelocator&) = delete;
    InstructionRelocator& operator=(const InstructionRelocator&) = delete;

    RelocatorArchitecture Architecture() const { return architecture_; }

    // Relocates the first instruction in bytes[0, count) at instructionAddress
    // into a stub at stubAddress. Throws std::invalid_argument for ARM64
    // addresses that are not multiples of 4 and for 32-bit x86 addresses of
    // 2^32 and above; every instruction that cannot move comes back as a fall
    // back with its class and reason. Not for concurrent use of one object.
    RelocationResult Relocate(const uint8_t* bytes, size_t count, uint64_t instructionAddress,
                              uint64_t stubAddress);

    static std::string_view StatusName(uint32_t status);
    static std::string_view ClassName(uint32_t instructionClass);
    static std::string_view ReasonName(uint32_t reason);
    static std::string_view StatusName(RelocationStatus status) { return StatusName(static_cast<uint32_t>(status)); }
    static std::string_view ClassName(RelocationClass value) { return ClassName(static_cast<uint32_t>(value)); }
    static std::string_view ReasonName(RelocationReason reason) { return ReasonName(static_cast<uint32_t>(reason)); }

private:
    struct Decoder;  // the Capstone handle and instruction buffer

    RelocatorArchitecture architecture_;
    std::unique_ptr<Decoder> decoder_;
};
