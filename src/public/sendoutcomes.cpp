// The public sends: the record's outcome becomes a SendMetricsResultw, or the
// exception itself under the rethrowing policy.
#include <qel/vxmetricsw.h>

#include "vxmetricswimpl.h"

#include <cxxabi.h>

namespace qel {

namespace {

template <typename Send>
SendMetricsResultw Outcome(const CVXMetricswImpl* impl, const bool& useExceptions,
                           const std::u16string& invalidObjectText, const std::u16string& unhandledText, Send&& send)
{
    if (impl == nullptr) {
        return SendMetricsResultw(false, invalidObjectText);
    }
    try {
        send();
        return SendMetricsResultw(true, std::u16string());
    } catch (const CVXExceptionw& failure) {
        if (useExceptions) {
            throw;
        }
        return SendMetricsResultw(false, failure.GetMessage());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (useExceptions) {
            throw;
        }
        return SendMetricsResultw(false, unhandledText);
    }
}

} // namespace

SendMetricsResultw CVXMetricsw::SendMetricsTime() const
{
    return Outcome(impl, useExceptions, invalidObjectText, unhandledText, [&] { impl->SendMetricsTime(); });
}

SendMetricsResultw CVXMetricsw::SendMetricsValue() const
{
    return Outcome(impl, useExceptions, invalidObjectText, unhandledText, [&] { impl->SendMetricsValue(); });
}

} // namespace qel
