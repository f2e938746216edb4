// Counting of heap allocations in the benchmark binary. The binary replaces
// the global operator new and delete with versions that count and then use
// malloc and free, nothing more; libxml2's own allocator can be pointed at
// the same count.
#ifndef QEL_BENCH_ALLOCATION_COUNTER_H
#define QEL_BENCH_ALLOCATION_COUNTER_H

#include <cstdint>

namespace qel::bench {

// Allocations made on the calling thread so far: every global operator new
// (array, aligned and nothrow forms included) and, once CountLibXml2Allocations()
// has run, every malloc, realloc and strdup that libxml2 makes.
std::uint64_t AllocationCount();

// Routes libxml2's allocator through the count. Call it before libxml2 is
// used for anything.
void CountLibXml2Allocations();

} // namespace qel::bench

#endif
