// The public sends: the outcome of a send becomes a SendMetricsResultw, or,
// under the rethrowing policy, the exception itself reaches the caller.
#include <qel/vxmetricsw.h>

#include "datetimetext.h"
#include "vxmetricswimpl.h"
#include "widestring.h"

#include <cxxabi.h>
#include <exception>
#include <utility>

namespace qel {

namespace {

// Runs `send` and maps what it throws: the library's own failures give their
// message, standard exceptions their converted text, anything else (or a text
// that does not convert) `fallbackText`. Under the rethrowing policy nothing
// is caught: every failure would be rethrown unchanged, and left alone it
// unwinds once, straight to the caller, where catching and rethrowing it
// unwound twice (a send cannot change the policy it runs under).
template <typename Send>
SendMetricsResultw SendOutcome(bool useExceptions, const std::u16string& fallbackText, Send&& send)
{
    if (useExceptions) {
        return send();
    }
    try {
        return send();
    } catch (const CVXExceptionw& failure) {
        return SendMetricsResultw(false, failure.GetMessage());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& failure) {
        try {
            return SendMetricsResultw(false, GetWideString(failure.what()));
        } catch (...) {
            return SendMetricsResultw(false, fallbackText);
        }
    } catch (...) {
        return SendMetricsResultw(false, fallbackText);
    }
}

// Made once, so that reporting a failure of the one-shot send needs no
// allocation before its handlers are in place.
const std::u16string oneShotFallbackText = u"Caught unhandled exception.";

} // namespace

SendMetricsResultw CVXMetricsw::SendMetricsTime() const
{
    if (impl == nullptr) {
        return SendMetricsResultw(false, invalidObjectText);
    }
    return SendOutcome(useExceptions, unhandledText, [&] {
        if (useExceptions) {
            impl->SendMetricsTime();
            return SendMetricsResultw(true, std::u16string());
        }
        // The failure is absorbed: the record says why it cannot be sent
        // without throwing.
        std::u16string defect = impl->SendMetricsTimeOrDefect();
        const bool sent = defect.empty();
        return SendMetricsResultw(sent, std::move(defect));
    });
}

SendMetricsResultw CVXMetricsw::SendMetricsValue() const
{
    if (impl == nullptr) {
        return SendMetricsResultw(false, invalidObjectText);
    }
    return SendOutcome(useExceptions, unhandledText, [&] {
        if (useExceptions) {
            impl->SendMetricsValue();
            return SendMetricsResultw(true, std::u16string());
        }
        // The failure is absorbed: the record says why it cannot be sent
        // without throwing.
        std::u16string defect = impl->SendMetricsValueOrDefect();
        const bool sent = defect.empty();
        return SendMetricsResultw(sent, std::move(defect));
    });
}

// The one-shot sends all come down to this form. Its own handlers answer for
// what escapes the temporary object, which applies the same policy itself.
SendMetricsResultw CVXMetricsw::SendMetrics(DomainType domain, const std::u16string& system,
                                            const std::u16string& instance, const std::u16string& context,
                                            const std::u16string& groupContact, const std::u16string& hostName,
                                            const std::u16string& worker, double countValue,
                                            const std::u16string& dateTime, bool useExceptions)
{
    return SendOutcome(useExceptions, oneShotFallbackText, [&] {
        return CVXMetricsw(domain, system, instance, context, groupContact, hostName, worker, countValue, dateTime,
                           useExceptions)
            .SendMetricsValue();
    });
}

SendMetricsResultw CVXMetricsw::SendMetrics(DomainType domain, const std::u16string& system,
                                            const std::u16string& instance, const std::u16string& context,
                                            const std::u16string& groupContact, const std::u16string& hostName,
                                            const std::u16string& worker, double countValue,
                                            const CVXDateTimew& dateTime, bool useExceptions)
{
    return SendMetrics(domain, system, instance, context, groupContact, hostName, worker, countValue,
                       DateTimeText(dateTime), useExceptions);
}

SendMetricsResultw CVXMetricsw::SendMetrics(DomainType domain, const std::u16string& system,
                                            const std::u16string& instance, const std::u16string& context,
                                            const std::u16string& groupContact, const std::u16string& hostName,
                                            const std::u16string& worker, double countValue, bool useExceptions)
{
    return SendMetrics(domain, system, instance, context, groupContact, hostName, worker, countValue,
                       std::u16string(), useExceptions);
}

SendMetricsResultw CVXMetricsw::SendMetrics(DomainType domain, const std::u16string& system,
                                            const std::u16string& instance, const std::u16string& context,
                                            const std::u16string& dateTime, double countValue,
                                            const std::u16string& groupContact, const std::u16string& hostName,
                                            const std::u16string& worker, bool useExceptions)
{
    return SendMetrics(domain, system, instance, context, groupContact, hostName, worker, countValue, dateTime,
                       useExceptions);
}

SendMetricsResultw CVXMetricsw::SendMetrics(DomainType domain, const std::u16string& system,
                                            const std::u16string& instance, const std::u16string& context,
                                            const std::u16string& groupContact, double countValue,
                                            bool useExceptions)
{
    return SendMetrics(domain, system, instance, context, groupContact, std::u16string(), std::u16string(),
                       countValue, std::u16string(), useExceptions);
}

SendMetricsResultw CVXMetricsw::SendMetrics(DomainType domain, const std::u16string& system,
                                            const std::u16string& instance, const std::u16string& context,
                                            const CVXDateTimew& dateTime, double countValue,
                                            const std::u16string& groupContact, const std::u16string& hostName,
                                            const std::u16string& worker, bool useExceptions)
{
    return SendMetrics(domain, system, instance, context, groupContact, hostName, worker, countValue,
                       DateTimeText(dateTime), useExceptions);
}

} // namespace qel
