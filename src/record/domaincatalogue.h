// The fixed catalogue of metric domains and the conversions between a
// domain's value and its name.
#ifndef QEL_RECORD_DOMAINCATALOGUE_H
#define QEL_RECORD_DOMAINCATALOGUE_H

#include <qel/vxmetricsw.h>

#include <string>
#include <string_view>
#include <vector>

namespace qel {

class CDomainCatalogue {
public:
    // The name of a catalogue value; throws CVXExceptionw for any other value,
    // 0 included.
    static std::u16string GetDomainName(CVXMetricsw::DomainType domain);

    // The same name without a copy, for writing it out.
    static std::u16string_view GetDomainNameView(CVXMetricsw::DomainType domain);

    // The value whose name equals `name` exactly (case matters, no trimming);
    // throws CVXExceptionw when there is none.
    static CVXMetricsw::DomainType GetDomainFromName(const std::u16string& name);

    // The same lookups without an exception, for failures the caller absorbs
    // anyway: whether `domain` is in the catalogue, and the value named
    // `name` or DOMAIN_NONE.
    static bool IsCatalogueValue(CVXMetricsw::DomainType domain);
    static CVXMetricsw::DomainType FindDomain(std::u16string_view name);

    // Every name, in the order of their values (BACKEND, value 1, first).
    static std::vector<std::u16string_view> GetDomainNames();
};

} // namespace qel

#endif
