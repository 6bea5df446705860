#include "analysis/Disassembler.h"
#include "analysis/ThreadHeap.h"

#include <fmt/format.h>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace {

void* CAPSTONE_API CapstoneMalloc(size_t size)
{
    return ThreadHeap::TryAllocate(size);
}
void* CAPSTONE_API CapstoneCalloc(size_t count, size_t size)
{
    return ThreadHeap::TryAllocateZeroed(count, size);
}
void* CAPSTONE_API CapstoneRealloc(void* block, size_t size)
{
    return ThreadHeap::TryReallocate(block, size);
}
void CAPSTONE_API CapstoneFree(void* block)
{
    ThreadHeap::Free(block);
}
int CAPSTONE_API CapstoneVsnprintf(char* text, size_t size, const char* format, va_list args)
{
    return std::vsnprintf(text, size, format, args);
}

// Capstone allocates while it decodes (the ARM64 printer for every alias);
// on the process heap, decoding threads would queue on its lock. Its memory
// comes from the per-thread heaps instead, set once before the first handle
// is opened (every handle of this program is opened here).
void UseThreadHeapsForCapstone()
{
    // A function-local static, not std::call_once: the C++ library's
    // call_once keeps its state in emulated TLS, which clang code cannot see.
    static const bool installed = [] {
        cs_opt_mem memory{CapstoneMalloc, CapstoneCalloc, CapstoneRealloc, CapstoneFree, CapstoneVsnprintf};
        return cs_option(0, CS_OPT_MEM, reinterpret_cast<size_t>(&memory)) == CS_ERR_OK;
    }();
    (void)installed;
}

// Capstone 4 sorts its table of the registers that x86 instructions name
// without an operand byte (eax of the short "sub eax, imm32") the first time
// it prints one, without a lock: a thread that decodes meanwhile may miss the
// register, and the instruction loses that operand. One decode before the
// first x86 handle is handed out sorts it while no other thread can decode
// (every handle is opened here, and the others wait for this static).
void SortImplicitRegistersOnce(csh handle)
{
    static const bool sorted = [handle] {
        const uint8_t subEax[] = {0x2D, 0x00, 0x00, 0x00, 0x00};
        cs_insn* insn = nullptr;
        const size_t n = cs_disasm(handle, subEax, sizeof subEax, 0, 1, &insn);
        if (n != 0)
            cs_free(insn, n);
        return n == 1;
    }();
    (void)sorted;
}

} // namespace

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

CapstoneHandle MakeCapstoneHandle(cs_arch architecture, cs_mode mode)
{
    if (!cs_support(static_cast<int>(architecture)))
        throw std::runtime_error("Requested Capstone architecture is not supported");
    UseThreadHeapsForCapstone();
    CapstoneHandle owner(new csh(0));
    const cs_err status = cs_open(architecture, mode, owner.get());
    if (status != CS_ERR_OK) {
        *owner = 0;
        throw std::runtime_error(fmt::format("Failed to initialize Capstone disassembler: Error {:#x}",
                                             static_cast<uint32_t>(status)));
    }
    cs_option(*owner, CS_OPT_DETAIL, CS_OPT_ON);
    if (architecture == CS_ARCH_X86)
        SortImplicitRegistersOnce(*owner);
    return owner;
}

CapstoneInstruction MakeCapstoneInstruction(csh handle)
{
    return CapstoneInstruction(cs_malloc(handle));
}
