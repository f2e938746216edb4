/*
 * Maps domain values to names and back through one table whose index is the value. The throwing
 * lookups are built on IsCatalogueValue and FindDomain, so both kinds accept the same input. The
 * views handed out point at string literals and stay valid for the whole run.
 */
#include "domaincatalogue.h"

#include <qel/vxexceptionw.h>

#include <cstddef>
#include <iterator>

namespace qel {

namespace {

// Indexed by domain value; 0 has no name.
constexpr const char16_t* domainNames[] = {
    nullptr,          u"BACKEND",  u"CPAT",      u"DATABASE",       u"FACILITIES", u"FRONTEND",
    u"VESK",          u"ZOB",      u"ZOC",       u"ZOD",            u"ZOF",        u"NETWORK",
    u"NT",            u"SAP",      u"TECH",      u"UNIX",           u"UPTIME",     u"VMS",
    u"ORNEL",         u"TREVALLE", u"QUARNETTO", u"TECH_PELANGKOR", u"KOTABERU",   u"PELANGKOR",
};
// 24 entries, counting the unnamed 0, give 23; a name appended to the table widens the range check
// and the search with it.
constexpr std::int32_t lastDomain = static_cast<std::int32_t>(std::size(domainNames)) - 1;

} // namespace

bool CDomainCatalogue::IsCatalogueValue(CVXMetricsw::DomainType domain)
{
    const auto value = static_cast<std::int32_t>(domain);
    return value >= 1 && value <= lastDomain;
}

std::u16string_view CDomainCatalogue::GetDomainNameView(CVXMetricsw::DomainType domain)
{
    // Without this test, value 0 would build a view from a null pointer and other bad values would
    // index outside the table.
    if (!IsCatalogueValue(domain)) {
        throw CVXExceptionw(u"CVXMetricsw::GetDomainName", 0, u"Invalid DomainType value");
    }
    return domainNames[static_cast<std::int32_t>(domain)];
}

std::u16string CDomainCatalogue::GetDomainName(CVXMetricsw::DomainType domain)
{
    return std::u16string(GetDomainNameView(domain));
}

std::vector<std::u16string_view> CDomainCatalogue::GetDomainNames()
{
    // Skips the null entry, so position i holds the name of value i + 1.
    return std::vector<std::u16string_view>(std::begin(domainNames) + 1, std::end(domainNames));
}

CVXMetricsw::DomainType CDomainCatalogue::FindDomain(std::u16string_view name)
{
    for (std::int32_t value = 1; value <= lastDomain; ++value) {
        if (name == domainNames[value]) {
            return static_cast<CVXMetricsw::DomainType>(value);
        }
    }
    return CVXMetricsw::DOMAIN_NONE;
}

CVXMetricsw::DomainType CDomainCatalogue::GetDomainFromName(const std::u16string& name)
{
    const CVXMetricsw::DomainType domain = FindDomain(name);
    if (domain != CVXMetricsw::DOMAIN_NONE) {
        return domain;
    }
    const std::u16string message = name + u" is not a valid domain name";
    throw CVXExceptionw(u"CVXMetricsw::GetDomainFromName", 0, message.c_str());
}

} // namespace qel
