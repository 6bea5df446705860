#pragma once
// The agent's bootstrap request and the debugger's answer. The agent raises
// exception 0xE0C5A701 with the address of a 24-byte block inside its own
// image; the debugger checks that the block lies in a mapped agent image,
// writes the reply (the region-name nonce) there and dismisses the exception.

#include "engine/SharedMemoryManager.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr DWORD kBootstrapRequestCode = 0xE0C5A701;
inline constexpr uint64_t kBootstrapBlockSize = 24;
inline constexpr uint64_t kBootstrapVersion = 1;

// One agent image mapped in a process.
struct AgentMapping {
    uint64_t base = 0;
    uint64_t size = 0;
};

struct BootstrapRequestContext {
    HANDLE process = nullptr;
    AgentMapping mapping;  // the image holding the request address; size 0 when none
    bool isWow64 = false;
};

enum class BootstrapOutcome : uint32_t {
    NotAgentRequest = 0,
    Recognised = 1,  // recognised, nothing written
    Answered = 2,
};

void RecordAgentMapping(std::vector<AgentMapping>& mappings, uint64_t base, uint64_t size);
// Removes every mapping at the base; true when one was removed.
bool ForgetAgentMapping(std::vector<AgentMapping>& mappings, uint64_t base);
// The first mapping that holds the request's block address (low 32 bits in a
// WOW64 process).
BootstrapRequestContext FindAgentMapping(const std::vector<AgentMapping>& mappings, HANDLE process, bool isWow64,
                                         const EXCEPTION_RECORD& exception);
BootstrapOutcome TryAnswerBootstrap(const BootstrapRequestContext& context, bool& answered,
                                    const EXCEPTION_RECORD& exception, bool firstChance,
                                    const std::optional<BootstrapBlock>& reply);

namespace AgentBootstrap {
// SizeOfImage of the agent image mapped at the base, 0 when its headers
// cannot be read.
uint32_t LocateAgent(HANDLE process, uint64_t imageBase, const std::string& processName, uint32_t processId);
// Checks and answers one request; returns the continue status.
DWORD Respond(const BootstrapRequestContext& context, bool& answered, const EXCEPTION_RECORD& exception,
              bool firstChance, const std::optional<BootstrapBlock>& reply, const std::string& processName,
              uint32_t processId);
} // namespace AgentBootstrap
