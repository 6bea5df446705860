#include "analysis/Disassembler.h"

#include <fmt/format.h>

#include <stdexcept>

void CapstoneHandleDeleter::operator()(csh* handle) const
{
    if (handle == nullptr)
        return;
    if (*handle != 0)
        cs_close(handle);
    delete handle;
}

void CapstoneInstructionDeleter::operator()(cs_insn* instruction) const
{
    if (instruction != nullptr)
        cs_free(instruction, 1);
}

CapstoneTarget CapstoneTargetFor(MachineKind kind)
{
    switch (kind) {
    case kMachineArm64:
        return {CS_ARCH_AARCH64, CS_MODE_LITTLE_ENDIAN};
    case kMachineX86:
        return {CS_ARCH_X86, CS_MODE_32};
    default:
        return {CS_ARCH_X86, CS_MODE_64};
    }
}

CapstoneHandle MakeCapstoneHandle(cs_arch architecture, cs_mode mode)
{
    if (!cs_support(static_cast<int>(architecture)))
        throw std::runtime_error("Requested Capstone architecture is not supported");
    CapstoneHandle owner(new csh(0));
    const cs_err status = cs_open(architecture, mode, owner.get());
    if (status != CS_ERR_OK) {
        *owner = 0;
        throw std::runtime_error(fmt::format("Failed to initialize Capstone disassembler: Error {:#x}",
                                             static_cast<uint32_t>(status)));
    }
    cs_option(*owner, CS_OPT_DETAIL, CS_OPT_ON);
    return owner;
}

CapstoneInstruction MakeCapstoneInstruction(csh handle)
{
    return CapstoneInstruction(cs_malloc(handle));
}
