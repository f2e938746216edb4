// Reads the virtual-table slot of a pointer to a virtual member function.
// Under the Itanium C++ ABI (GCC, Clang) such a pointer holds
// 1 + slot * sizeof(void*); the virtual destructor takes slots 0 and 1.
#ifndef VXMETRICS_TESTS_VIRTUAL_SLOT_H
#define VXMETRICS_TESTS_VIRTUAL_SLOT_H

#include <cstddef>
#include <cstring>

namespace qel::testing {

template <typename MemberPointer>
std::ptrdiff_t VirtualSlot(MemberPointer member)
{
    static_assert(sizeof(MemberPointer) == 2 * sizeof(std::ptrdiff_t), "Itanium member pointer expected");
    std::ptrdiff_t raw = 0;
    std::memcpy(&raw, &member, sizeof raw);
    if ((raw & 1) == 0) {
        return -1; // not a virtual function
    }
    return (raw - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

} // namespace qel::testing

#endif
