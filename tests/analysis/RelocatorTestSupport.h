#pragma once
// Shared by the relocator tests: hex byte strings, the instructions of the
// fixture images, and the shape a stub record accepts.

#include "analysis/arch/InstructionRelocator.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace RelocatorTest {

// "E8 FB 0F 00 00" -> bytes (spaces ignored).
std::vector<uint8_t> Hex(std::string_view text);
std::string HexText(const std::vector<uint8_t>& bytes);
// Little-endian ARM64 words.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words);

struct FixtureInstruction {
    uint64_t address = 0;
    std::vector<uint8_t> bytes;  // up to 16 bytes from the instruction's start
};

struct FixtureCode {
    std::wstring name;
    std::vector<FixtureInstruction> instructions;  // by address, each once
};

// Every instruction that the block analysis finds in the fixture images whose
// names end in suffix (e.g. L"-x64.exe").
std::vector<FixtureCode> FixtureInstructions(const std::wstring& suffix);

// What a stub record demands of a relocated result (empty when it is met):
// 1 to 32 code bytes, 1 to 8 map records with rising offsets below 32, the
// first at offset 0, at-instruction records naming the instruction, and at
// most one branch destination other than the next instruction.
std::string StubShapeProblem(const RelocationResult& result, uint64_t address);

std::string Describe(const RelocationResult& result);

} // namespace RelocatorTest
