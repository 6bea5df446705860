#pragma once
// In-memory indexes that the computation and the merger use to join rows by
// their natural keys without an SQLite index search per row (not part of the
// database's API).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

namespace Database::Internal {

inline constexpr uint32_t kNone = UINT32_MAX;

// Byte equality of two texts of `bytes` bytes, eight bytes at a time (the
// C library's memcmp is a byte loop under Wine, and rows repeat long paths).
inline bool SameBytes(const char* a, const char* b, size_t bytes)
{
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return false;
    }
    for (; i < bytes; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

inline bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

// Dense ids for texts: equal bytes give equal ids. Rows of one module or file
// tend to follow each other, so the previous text is compared first.
class TextIds {
public:
    TextIds() = default;
    // Holds pointers into its own map: not copyable.
    TextIds(const TextIds&) = delete;
    TextIds& operator=(const TextIds&) = delete;

    uint32_t Id(const char* text, size_t bytes)
    {
        if (last_ != kNone && lastText_.size() == bytes && SameBytes(lastText_.data(), text, bytes))
            return last_;
        lastText_.assign(text, bytes);
        const auto [it, added] = ids_.try_emplace(lastText_, static_cast<uint32_t>(texts_.size()));
        if (added)
            texts_.push_back(&it->first);
        last_ = it->second;
        return last_;
    }
    uint32_t Id(const std::string& text) { return Id(text.data(), text.size()); }
    // Room for `texts` distinct texts without growing on the way.
    void Reserve(size_t texts)
    {
        ids_.reserve(texts);
        texts_.reserve(texts);
    }
    // The id of a text already given one, kNone for any other.
    uint32_t Find(const char* text, size_t bytes) const
    {
        const auto it = ids_.find(std::string(text, bytes));
        return it == ids_.end() ? kNone : it->second;
    }
    void Clear()
    {
        ids_.clear();
        texts_.clear();
        lastText_.clear();
        last_ = kNone;
    }
    const std::string& Text(uint32_t id) const { return *texts_[id]; }
    size_t Size() const { return texts_.size(); }
    // The rank of every id when the texts are sorted byte by byte (SQLite's
    // BINARY collation: std::string compares as unsigned bytes, then length).
    std::vector<uint32_t> Ranks() const
    {
        std::vector<uint32_t> order(texts_.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return *texts_[a] < *texts_[b]; });
        std::vector<uint32_t> rank(texts_.size());
        for (uint32_t i = 0; i < order.size(); ++i)
            rank[order[i]] = i;
        return rank;
    }

    // The id of every rank: the inverse of Ranks().
    static std::vector<uint32_t> IdsByRank(const std::vector<uint32_t>& ranks)
    {
        std::vector<uint32_t> ids(ranks.size());
        for (uint32_t id = 0; id < ranks.size(); ++id)
            ids[ranks[id]] = id;
        return ids;
    }

private:
    std::unordered_map<std::string, uint32_t> ids_;
    std::vector<const std::string*> texts_;
    std::string lastText_;
    uint32_t last_ = kNone;
};

// Open-addressing map from (text id, 64-bit address) to a 32-bit value.
class AddressIndex {
public:
    // False when the key is already present (its value stays).
    bool Insert(uint32_t text, uint64_t address, uint32_t value)
    {
        if ((count_ + 1) * 2 > slots_.size())
            Grow();
        Slot& slot = Probe(slots_, text, address);
        if (slot.value != kNone)
            return false;
        slot = {address, text, value};
        ++count_;
        return true;
    }
    void Clear()
    {
        slots_.clear();
        count_ = 0;
    }
    // The value stored for the key, kNone when absent.
    uint32_t Find(uint32_t text, uint64_t address) const
    {
        if (slots_.empty())
            return kNone;
        return Probe(const_cast<std::vector<Slot>&>(slots_), text, address).value;
    }

private:
    struct Slot {
        uint64_t address = 0;
        uint32_t text = 0;
        uint32_t value = kNone;
    };
    static Slot& Probe(std::vector<Slot>& slots, uint32_t text, uint64_t address)
    {
        uint64_t h = address ^ (static_cast<uint64_t>(text) * 0x9E3779B97F4A7C15ull);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        const size_t mask = slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.value == kNone || (slot.address == address && slot.text == text))
                return slot;
        }
    }
    void Grow()
    {
        std::vector<Slot> bigger(std::max<size_t>(1024, slots_.size() * 2));
        for (const Slot& slot : slots_)
            if (slot.value != kNone)
                Probe(bigger, slot.text, slot.address) = slot;
        slots_.swap(bigger);
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

} // namespace Database::Internal
