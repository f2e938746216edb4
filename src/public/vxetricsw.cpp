/*
 * Gives callers a metric object that forwards its getters, setters, data pairs and timing to a
 * record it owns through impl, under one error policy. Construction makes the record and may leave
 * impl null when failures are absorbed; from then on impl is tested before the record is used.
 * With useExceptions set, a failure in the record reaches the caller; otherwise the caller gets a
 * default value or the call has no effect. The sends, defined in sendoutcomes.cpp, read the same
 * impl and useExceptions, so a change to how either is set affects them too.
 */
#include <qel/vxmetricsw.h>

#include "datetimetext.h"
#include "domaincatalogue.h"
#include "guard.h"
#include "metricdispatch.h"
#include "vxmetricswimpl.h"

#include <cxxabi.h>
#include <new>

namespace qel {

namespace {

// Creates the record under the policy: with `useExceptions` the failure leaves
// the constructor; without it the object is left without a record. Every
// record made sends through the sending layer.
template <typename Create>
CVXMetricswImpl* CreateRecord(bool useExceptions, Create&& create)
{
    // Stays null when create() throws and the policy absorbs it, or when create() itself returns
    // null, as the copy constructor's does for a source without a record.
    CVXMetricswImpl* record = nullptr;
    try {
        record = create();
    } catch (abi::__forced_unwind&) {
        // Without this handler, catch (...) would take the cancellation too and, with
        // useExceptions false, end it there.
        throw;
    } catch (...) {
        if (useExceptions) {
            throw;
        }
    }
    // No exception arrived, yet there is no record: copying an object without one under the
    // rethrowing policy comes here. A constructor that returns normally with useExceptions true
    // has therefore always made a record.
    if (record == nullptr && useExceptions) {
        throw std::bad_alloc();
    }
    if (record != nullptr) {
        // Being set here, after every form of creation, the sender reaches copied records as well
        // as new ones.
        record->SetSender(&SendMetricDocument);
    }
    return record;
}

const std::u16string noText;

} // namespace

// Each constructor first sets the policy and the three texts (an allocation
// failure there always propagates), then creates the record.

CVXMetricsw::CVXMetricsw(bool useExceptions)
    : useExceptions(useExceptions)
{
    impl = CreateRecord(useExceptions, [] { return new CVXMetricswImpl(); });
}

CVXMetricsw::CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                         const std::u16string& context, const std::u16string& groupContact, double countValue,
                         bool useExceptions)
    : useExceptions(useExceptions)
{
    // The record takes its last arguments in another order: date, count, contact, host name,
    // worker. Here the date, host name and worker are noText. Since most neighbours are strings, a
    // swapped pair would still compile.
    impl = CreateRecord(useExceptions, [&] {
        return new CVXMetricswImpl(domain, system, instance, context, noText, countValue, groupContact, noText,
                                   noText);
    });
}

CVXMetricsw::CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                         const std::u16string& context, const std::u16string& groupContact, double countValue,
                         const std::u16string& dateTime, bool useExceptions)
    : useExceptions(useExceptions)
{
    impl = CreateRecord(useExceptions, [&] {
        return new CVXMetricswImpl(domain, system, instance, context, dateTime, countValue, groupContact, noText,
                                   noText);
    });
}

CVXMetricsw::CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                         const std::u16string& context, const std::u16string& groupContact, double countValue,
                         const CVXDateTimew& dateTime, bool useExceptions)
    : useExceptions(useExceptions)
{
    impl = CreateRecord(useExceptions, [&] {
        // Converted inside the lambda, so a conversion that throws is handled by the policy like a
        // failure of the record itself: absorbed, it leaves the object without a record.
        const std::u16string dateTimeText = DateTimeText(dateTime);
        return new CVXMetricswImpl(domain, system, instance, context, dateTimeText, countValue, groupContact,
                                   noText, noText);
    });
}

CVXMetricsw::CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                         const std::u16string& context, const std::u16string& groupContact,
                         const std::u16string& hostName, const std::u16string& worker, double countValue,
                         bool useExceptions)
    : useExceptions(useExceptions)
{
    impl = CreateRecord(useExceptions, [&] {
        return new CVXMetricswImpl(domain, system, instance, context, noText, countValue, groupContact, hostName,
                                   worker);
    });
}

CVXMetricsw::CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                         const std::u16string& context, const std::u16string& groupContact,
                         const std::u16string& hostName, const std::u16string& worker, double countValue,
                         const std::u16string& dateTime, bool useExceptions)
    : useExceptions(useExceptions)
{
    impl = CreateRecord(useExceptions, [&] {
        return new CVXMetricswImpl(domain, system, instance, context, dateTime, countValue, groupContact, hostName,
                                   worker);
    });
}

CVXMetricsw::CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                         const std::u16string& context, const std::u16string& groupContact,
                         const std::u16string& hostName, const std::u16string& worker, double countValue,
                         const CVXDateTimew& dateTime, bool useExceptions)
    : useExceptions(useExceptions)
{
    impl = CreateRecord(useExceptions, [&] {
        const std::u16string dateTimeText = DateTimeText(dateTime);
        return new CVXMetricswImpl(domain, system, instance, context, dateTimeText, countValue, groupContact,
                                   hostName, worker);
    });
}

// The string just before the count is the date here, while in the shorter forms that position
// holds the group contact. The arguments after the count tell them apart: a bare bool there
// selects the contact form, three strings select this one.
CVXMetricsw::CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                         const std::u16string& context, const std::u16string& dateTime, double countValue,
                         const std::u16string& groupContact, const std::u16string& hostName,
                         const std::u16string& worker, bool useExceptions)
    : useExceptions(useExceptions)
{
    impl = CreateRecord(useExceptions, [&] {
        return new CVXMetricswImpl(domain, system, instance, context, dateTime, countValue, groupContact, hostName,
                                   worker);
    });
}

CVXMetricsw::CVXMetricsw(DomainType domain, const std::u16string& system, const std::u16string& instance,
                         const std::u16string& context, const CVXDateTimew& dateTime, double countValue,
                         const std::u16string& groupContact, const std::u16string& hostName,
                         const std::u16string& worker, bool useExceptions)
    : useExceptions(useExceptions)
{
    impl = CreateRecord(useExceptions, [&] {
        const std::u16string dateTimeText = DateTimeText(dateTime);
        return new CVXMetricswImpl(domain, system, instance, context, dateTimeText, countValue, groupContact,
                                   hostName, worker);
    });
}

// The copy gets a record of its own, so the two destructors delete different ones. Copying an
// object without a record gives another without one when the policy absorbs, and throws
// std::bad_alloc when it rethrows.
CVXMetricsw::CVXMetricsw(const CVXMetricsw& other)
    : useExceptions(other.useExceptions)
{
    impl = CreateRecord(useExceptions, [&]() -> CVXMetricswImpl* {
        return other.impl != nullptr ? new CVXMetricswImpl(*other.impl) : nullptr;
    });
}

// Copies into the record already held, so ownership never moves and no record is created. When
// either side has none, only the policy changes: a target without a record stays without, and a
// target with one keeps its fields.
CVXMetricsw& CVXMetricsw::operator=(const CVXMetricsw& other)
{
    // Taken first, so a failure while the record is copied follows the source's policy; if that
    // rethrows, this object has already changed its own.
    useExceptions = other.useExceptions;
    if (impl != nullptr && other.impl != nullptr) {
        Guarded(true, useExceptions, [&] { *impl = *other.impl; }, [] {});
    }
    return *this;
}

CVXMetricsw::~CVXMetricsw()
{
    // impl may be null here, which delete accepts. The record was made for this object alone, so
    // no other object deletes it.
    delete impl;
}

// Getters: the field, or the default when there is no record or a failure is
// absorbed.

std::u16string CVXMetricsw::GetContext() const
{
    // The lambda returns by value, so the text is copied out of the record inside Guarded's try,
    // and a failed allocation there follows the policy too.
    return Guarded(impl != nullptr, useExceptions, [&] { return impl->GetContext(); }, [&] { return emptyText; });
}

// An object without a record gives 0.0 even under the rethrowing policy, because Guarded looks at
// hasRecord before the policy; the value alone does not show whether a count was read.
double CVXMetricsw::GetCountValue() const
{
    return Guarded(impl != nullptr, useExceptions, [&] { return impl->GetCountValue(); }, [] { return 0.0; });
}

std::u16string CVXMetricsw::GetDateTime() const
{
    return Guarded(impl != nullptr, useExceptions, [&] { return impl->GetDateTime(); }, [&] { return emptyText; });
}

CVXMetricsw::DomainType CVXMetricsw::GetDomain() const
{
    return Guarded(impl != nullptr, useExceptions, [&] { return impl->GetDomain(); }, [] { return DOMAIN_NONE; });
}

std::u16string CVXMetricsw::GetGroupContact() const
{
    return Guarded(impl != nullptr, useExceptions, [&] { return impl->GetGroupContact(); },
                   [&] { return emptyText; });
}

std::u16string CVXMetricsw::GetHostName() const
{
    return Guarded(impl != nullptr, useExceptions, [&] { return impl->GetHostName(); }, [&] { return emptyText; });
}

std::u16string CVXMetricsw::GetInstance() const
{
    return Guarded(impl != nullptr, useExceptions, [&] { return impl->GetInstance(); }, [&] { return emptyText; });
}

std::u16string CVXMetricsw::GetSystem() const
{
    return Guarded(impl != nullptr, useExceptions, [&] { return impl->GetSystem(); }, [&] { return emptyText; });
}

CVXMetricsw::TimeUnitType CVXMetricsw::GetTimeUnit() const
{
    return Guarded(impl != nullptr, useExceptions, [&] { return impl->GetTimeUnit(); },
                   [] { return TIME_UNIT_SECONDS; });
}

std::u16string CVXMetricsw::GetWorker() const
{
    return Guarded(impl != nullptr, useExceptions, [&] { return impl->GetWorker(); }, [&] { return emptyText; });
}

bool CVXMetricsw::IsUsingExceptions() const
{
    return useExceptions;
}

// Setters: forward to the record, or do nothing.

void CVXMetricsw::SetContext(const std::u16string& context)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetContext(context); }, [] {});
}

void CVXMetricsw::SetCountValue(double countValue)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetCountValue(countValue); }, [] {});
}

void CVXMetricsw::SetDateTime(const CVXDateTimew& dateTime)
{
    // The date is turned into text inside the operation, so without a record no conversion runs,
    // and a conversion that throws follows the policy.
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetDateTime(DateTimeText(dateTime)); }, [] {});
}

void CVXMetricsw::SetDateTime(const std::u16string& dateTime)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetDateTime(dateTime); }, [] {});
}

void CVXMetricsw::SetDomain(DomainType domain)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetDomain(domain); }, [] {});
}

void CVXMetricsw::SetGroupContact(const std::u16string& groupContact)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetGroupContact(groupContact); }, [] {});
}

void CVXMetricsw::SetHostName(const std::u16string& hostName)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetHostName(hostName); }, [] {});
}

void CVXMetricsw::SetInstance(const std::u16string& instance)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetInstance(instance); }, [] {});
}

void CVXMetricsw::SetSystem(const std::u16string& system)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetSystem(system); }, [] {});
}

void CVXMetricsw::SetTimeUnit(TimeUnitType timeUnit)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetTimeUnit(timeUnit); }, [] {});
}

void CVXMetricsw::SetUseExceptions(bool value)
{
    // Guarded takes the policy by reference and reads it when an exception arrives, so the new
    // value counts for later failures. No record is made here: an object left without one under
    // false still gives defaults, and does not throw, after a switch to true.
    useExceptions = value;
}

void CVXMetricsw::SetWorker(const std::u16string& worker)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->SetWorker(worker); }, [] {});
}

// Data pairs and timing.

void CVXMetricsw::AddDataPair(const std::u16string& key, const std::u16string& value)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->AddDataPair(key, value); }, [] {});
}

void CVXMetricsw::RemoveDataPair(const std::u16string& key)
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->RemoveDataPair(key); }, [] {});
}

void CVXMetricsw::RemoveAllDataPairs()
{
    Guarded(impl != nullptr, useExceptions, [&] { impl->RemoveAllDataPairs(); }, [] {});
}

void CVXMetricsw::Mark()
{
    // Must come before GetElapsedTime: a record not marked yet gives 0.0 there under the absorbing
    // policy, and its exception under the other.
    Guarded(impl != nullptr, useExceptions, [&] { impl->Mark(); }, [] {});
}

double CVXMetricsw::GetElapsedTime() const
{
    // Before Mark() the record throws; an absorbed failure needs no exception.
    return Guarded(impl != nullptr, useExceptions,
                   [&] { return !useExceptions && !impl->IsMarked() ? 0.0 : impl->GetElapsedTime(); },
                   [] { return 0.0; });
}

// Domain conversions need no record, so they work on an invalid object too.

std::u16string CVXMetricsw::GetDomainName(DomainType domain)
{
    // A value outside the catalogue, absorbed, needs no exception.
    return Guarded(true, useExceptions, [&] {
        // With useExceptions true the test ends at its first operand, and the catalogue is handed
        // even a value it does not list, so that its exception can reach the caller.
        return !useExceptions && !CDomainCatalogue::IsCatalogueValue(domain) ? emptyText
                                                                              : CDomainCatalogue::GetDomainName(domain);
    }, [&] { return emptyText; });
}

CVXMetricsw::DomainType CVXMetricsw::GetDomainFromName(const std::u16string& name)
{
    // An unknown name, absorbed, needs no exception (nor its message, which
    // quotes the whole name).
    if (!useExceptions) {
        return CDomainCatalogue::FindDomain(name);
    }
    // Only the rethrowing policy gets this far, so an unknown name ends in the catalogue's
    // exception, passed on unchanged.
    return Guarded(true, useExceptions, [&] { return CDomainCatalogue::GetDomainFromName(name); },
                   [] { return DOMAIN_NONE; });
}

} // namespace qel
