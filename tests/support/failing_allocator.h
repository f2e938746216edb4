// A replacement of the global allocator for tests: counts allocations and can
// make the k-th one throw std::bad_alloc.
#ifndef VXMETRICS_TESTS_FAILING_ALLOCATOR_H
#define VXMETRICS_TESTS_FAILING_ALLOCATOR_H

#include <cstddef>

namespace qel::testing {

// Blocks still allocated through operator new.
std::size_t LiveAllocations();

// Allocations made through operator new since the process started.
std::size_t AllocationCount();

// While alive, `count` allocations starting with the `failingAllocation`-th
// from now (1 = the next) throw std::bad_alloc; the ones after them succeed.
class CAllocationFailure {
public:
    explicit CAllocationFailure(std::size_t failingAllocation, std::size_t count = 1);
    ~CAllocationFailure();
    CAllocationFailure(const CAllocationFailure&) = delete;
    CAllocationFailure& operator=(const CAllocationFailure&) = delete;

    // Disarms early; true if the chosen allocation was reached and failed.
    bool Stop();
};

} // namespace qel::testing

#endif
