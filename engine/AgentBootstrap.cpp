/*
 * Lets the debugger recognise and answer the one request the agent raises as an exception from
 * inside its own image. The caller keeps a list of mapped agent images. FindAgentMapping picks the
 * image that holds the request's address, TryAnswerBootstrap checks the record against it and
 * writes the reply into the target, and Respond turns the outcome into a log line and a continue
 * status. The mapping list and the answered flag belong to the caller, and the flag must live as
 * long as the process, because it limits it to one accepted request.
 */
#include "engine/AgentBootstrap.h"

#include "engine/ProcessMachine.h"
#include "foundation/Log.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// The block address of a request: in a 32-bit process only its low 32 bits count.
uint64_t RequestAddress(const EXCEPTION_RECORD& exception, bool isWow64)
{
    return ProcessMachine(isWow64).Address(exception.ExceptionInformation[0]);
}

template <typename T>
bool ReadExactly(HANDLE process, uint64_t address, T& value)
{
    // A short read counts as a failure, so callers don't work with a partly filled value.
    SIZE_T read = 0;
    return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), &value, sizeof(value), &read) &&
           read == sizeof(value);
}

} // namespace

// A size of 0, as LocateAgent gives on failure, is recorded too. Such an entry holds no address,
// so no request matches it, but it still shows that an agent image is mapped.
void RecordAgentMapping(std::vector<AgentMapping>& mappings, uint64_t base, uint64_t size)
{
    mappings.push_back({base, size});
}

bool ForgetAgentMapping(std::vector<AgentMapping>& mappings, uint64_t base)
{
    auto end = std::remove_if(mappings.begin(), mappings.end(), [&](const AgentMapping& m) { return m.base == base; });
    bool removed = end != mappings.end();
    mappings.erase(end, mappings.end());
    return removed;
}

BootstrapRequestContext FindAgentMapping(const std::vector<AgentMapping>& mappings, HANDLE process, bool isWow64,
                                         const EXCEPTION_RECORD& exception)
{
    BootstrapRequestContext context;
    context.process = process;
    context.isWow64 = isWow64;
    // Without a parameter there is no address to look up. The mapping keeps size 0, which
    // TryAnswerBootstrap takes as not the agent's.
    if (exception.NumberParameters < 1)
        return context;
    const uint64_t address = RequestAddress(exception, isWow64);
    for (const AgentMapping& mapping : mappings) {
        // Comparing the distance from the base avoids an overflow of base + size. With base
        // 0x10000000 and size 0x5000, address 0x10004FFF lies inside (0x4FFF < 0x5000) and
        // 0x10005000 does not.
        if (address >= mapping.base && address - mapping.base < mapping.size) {
            context.mapping = mapping;
            break;
        }
    }
    return context;
}

BootstrapOutcome TryAnswerBootstrap(const BootstrapRequestContext& context, bool& answered,
                                    const EXCEPTION_RECORD& exception, bool firstChance,
                                    const std::optional<BootstrapBlock>& reply)
{
    if (answered || !firstChance)
        return BootstrapOutcome::NotAgentRequest;
    const AgentMapping& mapping = context.mapping;
    if (mapping.size == 0)
        return BootstrapOutcome::NotAgentRequest;
    if (exception.ExceptionCode != kBootstrapRequestCode || exception.NumberParameters != 3)
        return BootstrapOutcome::NotAgentRequest;
    const uint64_t address = RequestAddress(exception, context.isWow64);
    if (address < mapping.base || address - mapping.base >= mapping.size)
        return BootstrapOutcome::NotAgentRequest;
    const uint64_t size = exception.ExceptionInformation[1];
    // The whole block must fit before the end of the image. With base 0x10000000 and size 0x5000,
    // a block at 0x10004FF0 has 0x10 bytes left, so one of 24 bytes is refused.
    if (size == 0 || mapping.base + mapping.size - address < size)
        return BootstrapOutcome::NotAgentRequest;
    // Set before the version check and the write, so a request that is recognised but not served
    // uses up the answer as well. A second one comes back as NotAgentRequest.
    answered = true;
    if (exception.ExceptionInformation[2] != kBootstrapVersion || size != kBootstrapBlockSize || !reply)
        return BootstrapOutcome::Recognised;
    SIZE_T written = 0;
    if (WriteProcessMemory(context.process, reinterpret_cast<LPVOID>(address), &*reply, sizeof(BootstrapBlock),
                           &written) &&
        written == sizeof(BootstrapBlock))
        return BootstrapOutcome::Answered;
    return BootstrapOutcome::Recognised;
}

namespace AgentBootstrap {

uint32_t LocateAgent(HANDLE process, uint64_t imageBase, const std::string& processName, uint32_t processId)
{
    const std::string_view tag = __func__;
    auto fail = [&]() -> uint32_t {
        Log::Error(tag,
                   "'{}' ({}): cannot read the agent's image headers at {:#x} (error {}); its bootstrap request will "
                   "not be answered.",
                   processName, processId, imageBase, GetLastError());
        return 0;
    };
    if (!process || imageBase == 0)
        return fail();
    uint8_t dos[64];
    if (!ReadExactly(process, imageBase, dos) || dos[0] != 'M' || dos[1] != 'Z')
        return fail();
    int32_t lfanew = 0;
    // The 32-bit offset of the PE header is the last field of the 64-byte DOS header, at byte 60.
    std::memcpy(&lfanew, dos + 60, sizeof(lfanew));
    if (lfanew <= 0)
        return fail();
    uint32_t signature = 0;
    if (!ReadExactly(process, imageBase + static_cast<uint32_t>(lfanew), signature) || signature != 0x00004550)
        return fail();
    uint32_t sizeOfImage = 0;
    // SizeOfImage lies 4 (signature) + 20 (file header) + 56 = 80 bytes into the PE header, in
    // 32-bit and 64-bit images alike.
    if (!ReadExactly(process, imageBase + static_cast<uint32_t>(lfanew) + 80, sizeOfImage))
        return fail();
    return sizeOfImage;
}

DWORD Respond(const BootstrapRequestContext& context, bool& answered, const EXCEPTION_RECORD& exception,
              bool firstChance, const std::optional<BootstrapBlock>& reply, const std::string& processName,
              uint32_t processId)
{
    BootstrapOutcome outcome = TryAnswerBootstrap(context, answered, exception, firstChance, reply);
    // Taken at once, because the logging below may change the thread's last error.
    DWORD error = GetLastError();
    switch (outcome) {
    case BootstrapOutcome::NotAgentRequest:
        Log::Debug(__func__, "'{}' ({}): a bootstrap request that is not the agent's; passed on.", processName,
                   processId);
        return DBG_EXCEPTION_NOT_HANDLED;
    case BootstrapOutcome::Answered:
        Log::Debug(__func__, "'{}' ({}): agent bootstrap answered.", processName, processId);
        return DBG_CONTINUE;
    case BootstrapOutcome::Recognised:
        break;
    }
    // Only a recognised request gets here, and TryAnswerBootstrap has then checked that there are
    // three parameters.
    const uint64_t version = exception.ExceptionInformation[2];
    const uint64_t size = exception.ExceptionInformation[1];
    if (version != kBootstrapVersion || size != kBootstrapBlockSize)
        Log::Error(__func__,
                   "'{}' ({}): the agent speaks bootstrap version {} (block size {}), this quarrow version {} (size "
                   "{}); the process runs un-instrumented.",
                   processName, processId, version, size, kBootstrapVersion, kBootstrapBlockSize);
    else if (reply)
        Log::Error(__func__,
                   "'{}' ({}): cannot write the agent's bootstrap block (error {}); the process runs un-instrumented.",
                   processName, processId, error);
    else
        Log::Debug(__func__, "'{}' ({}): no shared memory for the agent; it stays idle.", processName, processId);
    // A recognised request is dismissed even when nothing was written. Passed on, it would reach
    // the program as an exception it knows nothing about.
    return DBG_CONTINUE;
}

} // namespace AgentBootstrap
