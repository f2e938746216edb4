/*
 * Each replaced form of operator new ends in one malloc-based loop that adds to a per-thread
 * tally, and the deletes go straight to free. The libxml2 hooks add to the same tally but call
 * malloc and realloc themselves, so none of their requests is counted twice. Frees leave the tally
 * alone: to measure a stretch of code, subtract two readings taken on the same thread.
 */
#include "allocation_counter.h"

#include <libxml/xmlmemory.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace qel::bench {

namespace {

// Per thread, so that counting needs no atomic operation and a benchmark
// sees only what its own thread allocated. Zero-initialised: no guard on use.
thread_local std::uint64_t allocationCount = 0;

void* Allocate(std::size_t size, std::size_t alignment)
{
    // Counted once per request, before the outcome is known: retries after a new-handler add
    // nothing, and a request that ends in bad_alloc still counts.
    ++allocationCount;
    // malloc(0) may return null, which the loop would take for exhaustion, while operator new must
    // return a non-null pointer.
    if (size == 0) {
        size = 1;
    }
    for (;;) {
        void* block = nullptr;
        // The unaligned forms pass 0 and land here. A 64-byte alignment, where max_align_t needs
        // 16, goes to posix_memalign instead.
        if (alignment <= alignof(std::max_align_t)) {
            block = std::malloc(size);
        } else if (posix_memalign(&block, alignment, size) != 0) {
            block = nullptr;
        }
        if (block != nullptr) {
            return block;
        }
        // The handler is read afresh on each round, since a handler may install another. It has to
        // free memory, replace itself or throw, or the loop goes on.
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void* AllocateNoThrow(std::size_t size, std::size_t alignment) noexcept
{
    // Both bad_alloc and whatever a new-handler throws must become null here, because an exception
    // leaving a noexcept function terminates the process.
    try {
        return Allocate(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void* CountingXmlMalloc(std::size_t size)
{
    ++allocationCount;
    return std::malloc(size);
}

void* CountingXmlRealloc(void* block, std::size_t size)
{
    ++allocationCount;
    return std::realloc(block, size);
}

char* CountingXmlStrdup(const char* text)
{
    ++allocationCount;
    // The terminator is copied too: "abc" takes 4 bytes.
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

void XmlFree(void* block) { std::free(block); }

} // namespace

std::uint64_t AllocationCount() { return allocationCount; }

// The hooks apply to the whole process, yet the tally stays per thread: what libxml2 allocates on
// another thread shows up only in that thread's count.
void CountLibXml2Allocations()
{
    if (xmlMemSetup(XmlFree, CountingXmlMalloc, CountingXmlRealloc, CountingXmlStrdup) != 0) {
        throw std::runtime_error("xmlMemSetup refused the counting allocator");
    }
}

} // namespace qel::bench

using qel::bench::Allocate;
using qel::bench::AllocateNoThrow;

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateNoThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateNoThrow(size, static_cast<std::size_t>(alignment));
}

// Size and alignment can be ignored in these forms because free accepts blocks from malloc and
// posix_memalign alike, and null as well.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
