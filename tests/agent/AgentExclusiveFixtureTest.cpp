// The ARM64 exclusive-window scan over a compiled ARM64 fixture: every
// instruction from a load-exclusive up to its store-exclusive is inside a
// window, every other one is not. Capstone's mnemonics are the oracle.

#include "agent/AgentArch.h"
#include "support/TestSupport.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Checks the window scan against a disassembly of the same bytes. The fixture is never run: its
// .text section is cut out of the file, and Capstone decodes it into one expected flag per
// instruction. InExclusiveWindow is then asked about each decoded address inside that buffer.
TEST(AgentExclusiveFixture, WindowsMatchTheLoadStoreExclusivePairs)
{
    const std::vector<uint8_t> file = TestSupport::ReadFileBytes(TestSupport::Fixture(L"agent_exclusive-arm64.exe"));
    ASSERT_GT(file.size(), 0x200u);
    uint32_t pe;
    std::memcpy(&pe, &file[0x3C], 4);
    uint16_t optionalSize;
    std::memcpy(&optionalSize, &file[pe + 20], 2);
    // The signature (4 bytes) and file header (20) precede the optional header, whose size was
    // read at 4 + 16 = 20.
    const size_t section = pe + 24 + optionalSize;  // the first section is .text
    ASSERT_EQ(std::memcmp(&file[section], ".text", 5), 0);
    uint32_t virtualSize, raw;
    std::memcpy(&virtualSize, &file[section + 8], 4);
    std::memcpy(&raw, &file[section + 20], 4);
    ASSERT_LE(raw + virtualSize, file.size());
    std::vector<uint8_t> text(file.begin() + raw, file.begin() + raw + virtualSize);

    csh handle;
    ASSERT_EQ(cs_open(CS_ARCH_ARM64, CS_MODE_ARM, &handle), CS_ERR_OK);
    cs_insn* insns = nullptr;
    // Base address 0 makes each insns[i].address an offset into text; count 0 decodes until the
    // end or the first undecodable bytes.
    const size_t count = cs_disasm(handle, text.data(), text.size(), 0, 0, &insns);
    ASSERT_GT(count, 20u);
    std::vector<bool> expected(count, false);
    int windows = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string m = insns[i].mnemonic;
        // "xr" or "xp" matches ldxr, ldaxrb and ldaxp, but not ldr, ldp or ldar.
        const bool load = m.rfind("ld", 0) == 0 && (m.find("xr") != std::string::npos || m.find("xp") != std::string::npos);
        if (!load)
            continue;
        // Both ends are marked, load and store; without a store, everything to the end would be.
        for (size_t j = i; j < count; ++j) {
            const std::string s = insns[j].mnemonic;
            expected[j] = true;
            if (s.rfind("st", 0) == 0 && (s.find("xr") != std::string::npos || s.find("xp") != std::string::npos))
                break;
        }
        ++windows;
    }
    EXPECT_EQ(windows, 2);
    // The bounds are the buffer's real addresses, so low plus an offset points at that
    // instruction's bytes.
    const uint64_t low = reinterpret_cast<uint64_t>(text.data());
    const uint64_t high = low + text.size();
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(AgentArch::Arm64::InExclusiveWindow(low + insns[i].address, low, high), expected[i])
            << std::hex << insns[i].address << " " << insns[i].mnemonic << " " << insns[i].op_str;
    }
    cs_free(insns, count);
    cs_close(&handle);
}
