/*
 * Pins the virtual table layout of CVXMetricsw. Code already compiled against the class calls a
 * virtual function by its slot number, so moving, inserting or removing one would make such
 * callers reach the wrong function without any compile error. One test lists the operations in
 * their order and compares each slot with its place in the list; the other checks that the domain
 * conversions take no slot at all.
 */
#include "support/virtual_slot.h"

#include <qel/vxmetricsw.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qel {
namespace {

TEST(MetricsObjectInterface, VirtualOperationsKeepTheirOrder)
{
    using testing::VirtualSlot;
    using M = CVXMetricsw;
    // Slots 0 and 1 hold the destructor.
    const std::vector<std::pair<const char*, std::ptrdiff_t>> slots = {
        {"GetContext", VirtualSlot(&M::GetContext)},
        {"GetCountValue", VirtualSlot(&M::GetCountValue)},
        {"GetDateTime", VirtualSlot(&M::GetDateTime)},
        {"GetDomain", VirtualSlot(&M::GetDomain)},
        {"GetGroupContact", VirtualSlot(&M::GetGroupContact)},
        {"GetHostName", VirtualSlot(&M::GetHostName)},
        {"GetInstance", VirtualSlot(&M::GetInstance)},
        {"GetSystem", VirtualSlot(&M::GetSystem)},
        {"GetTimeUnit", VirtualSlot(&M::GetTimeUnit)},
        {"GetWorker", VirtualSlot(&M::GetWorker)},
        {"IsUsingExceptions", VirtualSlot(&M::IsUsingExceptions)},
        {"SetContext", VirtualSlot(&M::SetContext)},
        {"SetCountValue", VirtualSlot(&M::SetCountValue)},
        {"SetDateTime(CVXDateTimew)", VirtualSlot(static_cast<void (M::*)(const CVXDateTimew&)>(&M::SetDateTime))},
        {"SetDateTime(text)", VirtualSlot(static_cast<void (M::*)(const std::u16string&)>(&M::SetDateTime))},
        {"SetDomain", VirtualSlot(&M::SetDomain)},
        {"SetGroupContact", VirtualSlot(&M::SetGroupContact)},
        {"SetHostName", VirtualSlot(&M::SetHostName)},
        {"SetInstance", VirtualSlot(&M::SetInstance)},
        {"SetSystem", VirtualSlot(&M::SetSystem)},
        {"SetTimeUnit", VirtualSlot(&M::SetTimeUnit)},
        {"SetUseExceptions", VirtualSlot(&M::SetUseExceptions)},
        {"SetWorker", VirtualSlot(&M::SetWorker)},
        {"AddDataPair", VirtualSlot(&M::AddDataPair)},
        {"RemoveDataPair", VirtualSlot(&M::RemoveDataPair)},
        {"RemoveAllDataPairs", VirtualSlot(&M::RemoveAllDataPairs)},
        {"Mark", VirtualSlot(&M::Mark)},
        {"GetElapsedTime", VirtualSlot(&M::GetElapsedTime)},
        {"SendMetricsTime", VirtualSlot(&M::SendMetricsTime)},
        {"SendMetricsValue", VirtualSlot(&M::SendMetricsValue)},
    };
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // The place in the list plus the two destructor slots: GetContext, at 0, must be in slot 2
        // and SendMetricsValue, at 29, in slot 31. A function inserted between them shifts all
        // that follow, so the first name reported shows where the order broke.
        EXPECT_EQ(slots[i].second, static_cast<std::ptrdiff_t>(i + 2)) << slots[i].first;
    }
}

TEST(MetricsObjectInterface, DomainConversionsAreNotVirtual)
{
    // VirtualSlot gives -1 for a function that is not virtual. Making either one virtual could
    // shift the slots checked above.
    EXPECT_EQ(testing::VirtualSlot(&CVXMetricsw::GetDomainName), -1);
    EXPECT_EQ(testing::VirtualSlot(&CVXMetricsw::GetDomainFromName), -1);
}

} // namespace
} // namespace qel
