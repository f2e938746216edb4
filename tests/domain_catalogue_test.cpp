/*
 * Checks that domain values and domain names map to each other, and how the lookups fail. The
 * expected names come from a table kept here, apart from the library's, in the order of the values
 * 1 to 23. A domain added to the library therefore needs an entry in the table and a change of the
 * bounds 23 and 24 used in the tests.
 */
#include "domaincatalogue.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qel {
namespace {

using Domain = CVXMetricsw::DomainType;

// The position carries the value: the name of value v is at index v - 1, so BACKEND is 1 and
// PELANGKOR 23. A name put in the middle shifts the value of those after it.
const char16_t* const catalogue[] = {
    u"BACKEND",   u"CPAT",  u"DATABASE", u"FACILITIES", u"FRONTEND",       u"VESK",     u"ZOB",      u"ZOC",
    u"ZOD",       u"ZOF",   u"NETWORK",  u"NT",         u"SAP",            u"TECH",     u"UNIX",     u"UPTIME",
    u"VMS",       u"ORNEL", u"TREVALLE", u"QUARNETTO",  u"TECH_PELANGKOR", u"KOTABERU", u"PELANGKOR",
};

TEST(DomainCatalogue, EveryValueHasItsNameAndBack)
{
    for (int value = 1; value <= 23; ++value) {
        const std::u16string name = catalogue[value - 1];
        EXPECT_EQ(CDomainCatalogue::GetDomainName(static_cast<Domain>(value)), name) << value;
        EXPECT_EQ(CDomainCatalogue::GetDomainFromName(name), value);
    }
    // The loop uses bare numbers cast to the enum; these two lines tie enumerators to their names,
    // at values 12 and 21.
    EXPECT_EQ(CDomainCatalogue::GetDomainName(CVXMetricsw::DOMAIN_NT), u"NT");
    EXPECT_EQ(CDomainCatalogue::GetDomainName(CVXMetricsw::DOMAIN_TECH_PELANGKOR), u"TECH_PELANGKOR");
}

TEST(DomainCatalogue, NamesListsTheCatalogueInValueOrder)
{
    const std::vector<std::u16string_view> names = CDomainCatalogue::GetDomainNames();
    EXPECT_EQ(names, std::vector<std::u16string_view>(std::begin(catalogue), std::end(catalogue)));
}

TEST(DomainCatalogue, ValueOutsideTheCatalogueThrows)
{
    // 0 and 24 are the nearest values on either side of the catalogue.
    for (int value : {0, 24, -1, 1000}) {
        try {
            CDomainCatalogue::GetDomainName(static_cast<Domain>(value));
            // Reached only when nothing was thrown; it records the failure and lets the loop go on
            // to the next value.
            ADD_FAILURE() << value << " has a name";
        } catch (const CVXExceptionw& e) {
            EXPECT_EQ(e.GetSource(), u"CVXMetricsw::GetDomainName");
            EXPECT_EQ(e.GetCode(), 0u);
            EXPECT_EQ(e.GetMessage(), u"Invalid DomainType value");
        }
    }
}

TEST(DomainCatalogue, UnknownNameThrowsWithTheNameInTheMessage)
{
    // Exact match only: case matters and nothing is trimmed.
    for (const std::u16string name : {u"backend", u"", u" BACKEND", u"BACKEND ", u"TECH_", u"NONE"}) {
        // TECH_ is the start of TECH_PELANGKOR and goes one character past TECH, so a match by
        // prefix would show here.
        try {
            CDomainCatalogue::GetDomainFromName(name);
            ADD_FAILURE() << "a domain was found";
        } catch (const CVXExceptionw& e) {
            EXPECT_EQ(e.GetSource(), u"CVXMetricsw::GetDomainFromName");
            EXPECT_EQ(e.GetCode(), 0u);
            // The name is repeated as given, spaces included; for the empty name the message
            // starts with the space before "is".
            EXPECT_EQ(e.GetMessage(), name + u" is not a valid domain name");
        }
    }
}

} // namespace
} // namespace qel
