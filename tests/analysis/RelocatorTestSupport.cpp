/*
 * Converts between hex text, words and bytes, gathers instructions from fixture images, and checks
 * or prints relocation results. Gathering merges two sources into one map keyed by address: the
 * blocks of the analysed functions and a linear decoding of the executable sections. The bytes for
 * each address are then read from the image, so an entry does not depend on which source found it.
 * The shape check returns the first problem it meets as text, and an empty string when there is
 * none.
 */
#include "RelocatorTestSupport.h"

#include "analysis/Disassembler.h"
#include "blocks/BlocksTestSupport.h"
#include "support/TestSupport.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace RelocatorTest {

// Pairs up hex digits of either case. Other characters are skipped, even between the two digits of
// a byte, and a lone digit at the end is dropped: "E8 F" gives the single byte E8.
std::vector<uint8_t> Hex(std::string_view text)
{
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0)
            continue;
        // high is -1 while no first digit is waiting, which keeps a waiting digit 0 apart from
        // none.
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return bytes;
}

std::string HexText(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (uint8_t b : bytes)
        text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
    return text;
}

// Writes each word low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

std::vector<FixtureCode> FixtureInstructions(const std::wstring& suffix)
{
    std::vector<std::filesystem::path> images;
    for (const auto& entry : std::filesystem::directory_iterator(TestSupport::FixturesDir())) {
        const std::wstring name = entry.path().filename().wstring();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            images.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting keeps the fixtures in the same order
    // from run to run.
    std::sort(images.begin(), images.end());
    std::vector<FixtureCode> result;
    for (const auto& image : images) {
        BlocksTest::ImageAnalysis analysis = BlocksTest::AnalyzeImage(image);
        FixtureCode code;
        code.name = image.filename().wstring();
        const BinaryAnalyzer& analyzer = *analysis.analyzer;
        // The instructions of the functions the analysis walked...
        std::map<uint64_t, bool> addresses;
        for (const auto& [address, function] : analyzer.GetFunctionAnalyses())
            for (const auto& [start, block] : function.blocks)
                for (const InstructionRecord& instruction : block.instructions)
                    addresses.emplace(instruction.address, true);
        // ...and a linear decoding of every executable section, which also
        // meets code outside them (start-up code, padding, data in code).
        const MachineKind machine = analyzer.GetMachineKind();
        CapstoneHandle handle = MakeCapstoneHandle(machine);
        cs_option(*handle, CS_OPT_DETAIL, CS_OPT_OFF);
        CapstoneInstruction insn = MakeCapstoneInstruction(*handle);
        constexpr uint32_t kExecute = 0x20000000;
        for (const ImageSection& section : analyzer.GetSections()) {
            if ((section.characteristics & kExecute) == 0)
                continue;
            // A section's virtual size can exceed its data in the file, and the file data can be
            // padded beyond the virtual size, so the smaller of the two bounds the walk.
            const uint64_t end = section.virtualAddress + std::min(section.virtualSize, section.rawDataSize);
            uint64_t at = section.virtualAddress;
            while (at < end) {
                size_t available = 0;
                const uint8_t* bytes = analyzer.FileBytesAt(at, available);
                if (bytes == nullptr)
                    break;
                // cs_disasm_iter advances the pointer, size and address it is given, so it works
                // on copies and the walk moves at itself.
                const uint8_t* p = bytes;
                size_t size = std::min<uint64_t>(available, end - at);
                uint64_t address = at;
                const bool decoded = cs_disasm_iter(*handle, &p, &size, &address, insn.get());
                // The address is recorded even when decoding failed, so the tests also get
                // undecodable input. An address already found in a block stays a single entry.
                addresses.emplace(at, true);
                // After a failure the walk resumes one byte further on x86, or one four-byte word
                // further on ARM64, where instructions are word-aligned.
                at += decoded ? insn->size : (machine == MachineKind::Arm64 ? 4 : 1);
            }
        }
        for (const auto& [address, unused] : addresses) {
            size_t available = 0;
            const uint8_t* bytes = analyzer.FileBytesAt(address, available);
            if (bytes == nullptr || available == 0)
                continue;
            FixtureInstruction instruction;
            instruction.address = address;
            // The copy usually runs on into the bytes after the instruction, and it is shorter
            // than 16 bytes near the end of the available data.
            instruction.bytes.assign(bytes, bytes + std::min<size_t>(available, 16));
            code.instructions.push_back(std::move(instruction));
        }
        result.push_back(std::move(code));
    }
    return result;
}

std::string StubShapeProblem(const RelocationResult& result, uint64_t address)
{
    if (result.code.empty() || result.code.size() > 32)
        return fmt::format("{} code bytes", result.code.size());
    if (result.map.empty() || result.map.size() > 8)
        return fmt::format("{} map records", result.map.size());
    if (result.map.front().stubOffset != 0)
        return "the first piece does not start the stub";
    std::optional<uint64_t> target;
    for (size_t i = 0; i < result.map.size(); ++i) {
        const StubMapRecord& record = result.map[i];
        if (record.stubOffset > 31 || record.stubOffset >= result.code.size())
            return fmt::format("piece {} at offset {}", i, record.stubOffset);
        if (i > 0 && record.stubOffset <= result.map[i - 1].stubOffset)
            return fmt::format("piece {} does not follow piece {}", i, i - 1);
        if (record.atInstruction) {
            if (record.address != address)
                return fmt::format("piece {} at the instruction names {:#x}", i, record.address);
        } else if (record.address != address + result.length) {
            // A repeated destination is accepted, only a different one is a problem. For a
            // two-byte je at address, the record naming address + 2 is the next instruction and
            // does not get here, while the one naming address + 0x12 sets target.
            if (target && *target != record.address)
                return fmt::format("two branch destinations {:#x} and {:#x}", *target, record.address);
            target = record.address;
        }
    }
    return {};
}

std::string Describe(const RelocationResult& result)
{
    std::string map;
    for (const StubMapRecord& r : result.map)
        map += fmt::format(" {{{}, {:#x}, {}}}", r.stubOffset, r.address, r.atInstruction);
    return fmt::format("{} / {} / {}, length {}, code [{}], map{}, call {:#x} return {:#x}",
                       InstructionRelocator::StatusName(result.status),
                       InstructionRelocator::ClassName(result.instructionClass),
                       InstructionRelocator::ReasonName(result.reason), result.length, HexText(result.code), map,
                       result.callTarget, result.returnAddress);
}

} // namespace RelocatorTest
