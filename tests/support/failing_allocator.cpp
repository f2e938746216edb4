/*
 * Replaces the global operator new and delete with versions built on malloc that number the
 * allocations, count the live blocks and can refuse a chosen range of numbers. The operators go
 * through Allocate and Release; CAllocationFailure only sets the range that Allocate compares each
 * number with. That range and the failed flag are shared by the whole process, so an allocation on
 * another thread can use up a number, and a second CAllocationFailure overwrites the range of the
 * first.
 */
#include "support/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qel::testing {

namespace {

std::atomic<std::size_t> liveAllocations{0};
std::atomic<std::size_t> allocationCount{0};
// Allocation numbers [failAt, failEnd) fail; failAt is 0 when disarmed.
std::atomic<std::size_t> failAt{0};
std::atomic<std::size_t> failEnd{0};
std::atomic<bool> failed{false};

void* Allocate(std::size_t size, std::size_t alignment)
{
    // Numbers start at 1, which leaves 0 free to mean disarmed. A refused allocation uses up its
    // number too.
    const std::size_t number = allocationCount.fetch_add(1) + 1;
    const std::size_t first = failAt.load();
    if (first != 0 && number >= first && number < failEnd.load()) {
        failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would be taken below for exhausted memory.
    if (size == 0) {
        size = 1;
    }
    void* block = nullptr;
    // The operators without an alignment pass 0 and end here; malloc's blocks suit every type up
    // to max_align_t.
    if (alignment <= alignof(std::max_align_t)) {
        block = std::malloc(size);
    } else if (posix_memalign(&block, alignment, size) != 0) {
        block = nullptr;
    }
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    ++liveAllocations;
    return block;
}

void Release(void* block) noexcept
{
    // Deleting null is allowed and must not lower the count.
    if (block != nullptr) {
        --liveAllocations;
        std::free(block);
    }
}

} // namespace

std::size_t LiveAllocations() { return liveAllocations.load(); }
std::size_t AllocationCount() { return allocationCount.load(); }

CAllocationFailure::CAllocationFailure(std::size_t failingAllocation, std::size_t count)
{
    failed = false;
    const std::size_t first = allocationCount.load() + failingAllocation;
    // failEnd is stored first, because a non-zero failAt arms the range. With 10 allocations made,
    // failingAllocation 1 and count 2 give [11, 13): the next two fail and the third succeeds.
    failEnd = first + count;
    failAt = first;
}

CAllocationFailure::~CAllocationFailure() { failAt = 0; }

bool CAllocationFailure::Stop()
{
    failAt = 0;
    return failed.load();
}

} // namespace qel::testing

using qel::testing::Allocate;
using qel::testing::Release;

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return Allocate(size, static_cast<std::size_t>(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return Allocate(size, static_cast<std::size_t>(alignment)); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // This form reports failure as null; an exception leaving a noexcept function would end the
    // process.
    try {
        return Allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
