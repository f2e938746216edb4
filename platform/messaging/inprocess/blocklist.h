// A list that grows by whole blocks: appending never moves what it holds,
// so the list grows by one bounded allocation at a time, however long it is,
// where a vector would move everything into a buffer twice its size.
#ifndef QEL_PLATFORM_MESSAGING_BLOCKLIST_H
#define QEL_PLATFORM_MESSAGING_BLOCKLIST_H

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace qel::messaging {

// Blocks hold 32 items at first and twice as many as the one before, up to
// 1024. Each block is a vector made with its full capacity and never filled
// past it, so its items stay where they are.
template <typename T>
class CBlockList {
public:
    // Where an item is: its block and its place in it.
    struct CPosition {
        std::size_t block = 0;
        std::size_t item = 0;
    };

    std::size_t Size() const { return size; }
    bool Empty() const { return size == 0; }

    // Appends `item`; if that needs a block and the block cannot be made,
    // throws and leaves the list as it was.
    void PushBack(T&& item)
    {
        if (blocks.empty() || blocks[filling].size() == blocks[filling].capacity()) {
            if (!blocks.empty() && filling + 1 < blocks.size()) {
                ++filling; // a block kept by Clear
            } else {
                AddBlock();
            }
        }
        blocks[filling].push_back(std::move(item));
        ++size;
    }

    // The first item's position; only when not empty.
    CPosition Begin() const { return CPosition{}; }
    T& At(const CPosition& position) { return blocks[position.block][position.item]; }
    // Moves `position` to the next item; false when there is none.
    bool Next(CPosition& position) const
    {
        if (++position.item < blocks[position.block].size()) {
            return true;
        }
        position.item = 0;
        return ++position.block < blocks.size() && !blocks[position.block].empty();
    }

    // Destroys every item. The first blocks, up to `retainedPlaces` places
    // in all, are kept for the items appended next; the rest are freed.
    void Clear(std::size_t retainedPlaces)
    {
        std::size_t keptPlaces = 0;
        std::size_t keptBlocks = 0;
        while (keptBlocks < blocks.size() && keptPlaces + blocks[keptBlocks].capacity() <= retainedPlaces) {
            keptPlaces += blocks[keptBlocks].capacity();
            blocks[keptBlocks].clear();
            ++keptBlocks;
        }
        // The rest go, with their items.
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(keptBlocks), blocks.end());
        filling = 0;
        size = 0;
    }

    void Swap(CBlockList& other) noexcept
    {
        blocks.swap(other.blocks);
        std::swap(filling, other.filling);
        std::swap(size, other.size);
    }

private:
    static constexpr std::size_t firstBlockPlaces = 32;
    static constexpr std::size_t largestBlockPlaces = 1024;

    void AddBlock()
    {
        const std::size_t last = blocks.empty() ? 0 : blocks.back().capacity();
        std::vector<T> block;
        block.reserve(std::min(largestBlockPlaces, std::max(firstBlockPlaces, last * 2)));
        blocks.push_back(std::move(block)); // if that throws, `block` goes and nothing changed
        filling = blocks.size() - 1;
    }

    // The blocks before `filling` are full; those after it are empty, kept
    // by Clear.
    std::vector<std::vector<T>> blocks;
    std::size_t filling = 0; // the block appended to
    std::size_t size = 0;
};

} // namespace qel::messaging

#endif
