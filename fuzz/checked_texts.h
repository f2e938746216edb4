// Remembering what was already checked: a two-lane hash of texts and numbers,
// and a table of fixed size keyed by it.
#ifndef VXMETRICS_FUZZ_CHECKED_TEXTS_H
#define VXMETRICS_FUZZ_CHECKED_TEXTS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace qel::fuzzing {

// Two independent 64-bit hashes of a sequence of texts and numbers, and the
// number of units hashed: two lanes of MurmurHash3's 64-bit mixing with
// different seeds and constants, eight bytes a step. Each text goes in with
// its length, so that no two sequences run together.
class CTextHash {
public:
    struct CKey {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        std::size_t length = 0;
    };

    CTextHash& Add(std::u16string_view text)
    {
        Add(static_cast<std::uint64_t>(text.size()));
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size() * sizeof(char16_t);
        std::size_t offset = 0;
        for (; offset + 8 <= size; offset += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + offset, 8);
            Mix(word);
        }
        if (offset < size) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + offset, size - offset);
            Mix(word);
        }
        length += text.size();
        return *this;
    }

    CTextHash& Add(std::uint64_t value)
    {
        Mix(value);
        return *this;
    }

    CKey Key() const { return CKey{Finish(first ^ length), Finish(second ^ first), length}; }

private:
    static constexpr std::uint64_t Rotate(std::uint64_t value, int bits)
    {
        return (value << bits) | (value >> (64 - bits));
    }

    static constexpr std::uint64_t Finish(std::uint64_t h)
    {
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }

    void Mix(std::uint64_t word)
    {
        first ^= Rotate(word * 0x87C37B91114253D5ull, 31) * 0x4CF5AD432745937Full;
        first = Rotate(first, 27) * 5 + 0x52DCE729;
        second ^= Rotate(word * 0xA0761D6478BD642Full, 29) * 0xE7037ED1A0B428DBull;
        second = Rotate(second, 31) * 9 + 0x38495AB5;
    }

    std::uint64_t first = 0x9E3779B97F4A7C15ull;
    std::uint64_t second = 0xD6E8FEB86659FD93ull;
    std::size_t length = 0;
};

// What was already checked, each remembered by its CTextHash key in a table
// of fixed size, made before the first input: a check that depends on nothing
// but what it is given (libxml2's reading of a document or of a key, the
// reader's refusal of a document cut short, a document read back against the
// metric it was sent for) runs once for each distinct case, not again for
// every input that repeats it. The table allocates nothing while an input
// runs, so libFuzzer's count of allocations against frees, which decides when
// it looks for leaks, sees only the library's. A newer case replaces the one
// in its slot; a different case would pass for a checked one only with both
// hashes and the length equal.
class CCheckedTexts {
public:
    using CKey = CTextHash::CKey;

    explicit CCheckedTexts(std::size_t slotCount) : slots(slotCount) {}

    // The result remembered for `key`, or nullptr if it has not been checked.
    const bool* Find(const CKey& key) const
    {
        const CSlot& slot = slots[key.first % slots.size()];
        return slot.used && slot.key.first == key.first && slot.key.second == key.second &&
                       slot.key.length == key.length
                   ? &slot.result
                   : nullptr;
    }

    void Add(const CKey& key, bool result) { slots[key.first % slots.size()] = CSlot{key, result, true}; }

private:
    struct CSlot {
        CKey key;
        bool result = false;
        bool used = false;
    };

    std::vector<CSlot> slots;
};


} // namespace qel::fuzzing

#endif
