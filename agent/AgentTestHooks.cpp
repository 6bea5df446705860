// The failure hooks of the agent's test variant, which the tests of agent
// start failures load in place of the shipped agent. Only that variant is
// built with QUARROW_AGENT_TEST_HOOKS (agent/CMakeLists.txt); in the shipped
// agent this file is empty, so a measured program's environment cannot change
// what the agent does.
//
// Read from the measured process's environment once the agent was answered by
// its debugger:
//   QUARROW_AGENT_FAIL_ALLOCATION=n   the agent's n-th allocation fails
//   QUARROW_AGENT_FAIL_PROTECTION=1   every page protection change of the agent fails

#if defined(QUARROW_AGENT_TEST_HOOKS)

#include "agent/AgentState.h"

namespace Agent {
namespace {

// A decimal number of at most nine digits; 0 when the variable is missing or
// anything else.
uint32_t ReadNumber(const char* name)
{
    char text[16] = {};
    const DWORD length = GetEnvironmentVariableA(name, text, sizeof(text));
    if (length == 0 || length > 9)
        return 0;
    uint32_t value = 0;
    for (DWORD i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    return value;
}

} // namespace

void ReadTestHooks()
{
    g_agent.failAllocationAt = ReadNumber("QUARROW_AGENT_FAIL_ALLOCATION");
    g_agent.allocations = 0;
    g_agent.failProtection = ReadNumber("QUARROW_AGENT_FAIL_PROTECTION") != 0 ? 1u : 0u;
}

bool TestAllocationFails()
{
    ++g_agent.allocations;
    return g_agent.failAllocationAt != 0 && g_agent.allocations == g_agent.failAllocationAt;
}

bool TestProtectionFails()
{
    return g_agent.failProtection != 0;
}

} // namespace Agent

#endif
