#include "vxmetricswimpl.h"

#include "datapairs.h"
#include "domaincatalogue.h"
#include "intervaltimer.h"
#include "textlimits.h"

#include <qel/vxexceptionw.h>

#include <utility>

namespace qel {

CVXMetricswImpl::CVXMetricswImpl()
    : domain(CVXMetricsw::DOMAIN_NONE),
      countValue(0.0),
      timeUnit(CVXMetricsw::TIME_UNIT_SECONDS),
      markTime(notMarked)
{
}

CVXMetricswImpl::CVXMetricswImpl(DomainType domain, const std::u16string& system, const std::u16string& instance,
                                 const std::u16string& context, const std::u16string& dateTime, double countValue,
                                 const std::u16string& groupContact, const std::u16string& hostName,
                                 const std::u16string& worker)
    : domain(domain),
      system(system),
      instance(instance),
      context(context),
      dateTime(dateTime),
      groupContact(groupContact),
      hostName(hostName),
      worker(worker),
      countValue(countValue),
      timeUnit(CVXMetricsw::TIME_UNIT_SECONDS),
      markTime(notMarked)
{
}

CVXMetricswImpl::CVXMetricswImpl(const CVXMetricswImpl& other) = default;

CVXMetricswImpl& CVXMetricswImpl::operator=(const CVXMetricswImpl& other)
{
    if (this == &other) {
        return *this;
    }
    // Copy everything that allocates first, then move it in: a failed copy
    // leaves this record exactly as it was instead of half assigned.
    std::u16string newSystem = other.system;
    std::u16string newInstance = other.instance;
    std::u16string newContext = other.context;
    std::u16string newDateTime = other.dateTime;
    std::u16string newGroupContact = other.groupContact;
    std::u16string newHostName = other.hostName;
    std::u16string newWorker = other.worker;
    DataPairs newDataPairs = other.dataPairs;

    timeUnit = other.timeUnit;
    domain = other.domain;
    system = std::move(newSystem);
    instance = std::move(newInstance);
    context = std::move(newContext);
    dateTime = std::move(newDateTime);
    groupContact = std::move(newGroupContact);
    hostName = std::move(newHostName);
    worker = std::move(newWorker);
    countValue = other.countValue;
    markTime = other.markTime;
    dataPairs = std::move(newDataPairs);
    return *this;
}

CVXMetricswImpl::~CVXMetricswImpl() = default;

std::u16string CVXMetricswImpl::GetContext() const { return context; }
double CVXMetricswImpl::GetCountValue() const { return countValue; }
std::u16string CVXMetricswImpl::GetDateTime() const { return dateTime; }
CVXMetricswImpl::DomainType CVXMetricswImpl::GetDomain() const { return domain; }
std::u16string CVXMetricswImpl::GetGroupContact() const { return groupContact; }
std::u16string CVXMetricswImpl::GetHostName() const { return hostName; }
std::u16string CVXMetricswImpl::GetInstance() const { return instance; }
std::u16string CVXMetricswImpl::GetSystem() const { return system; }
CVXMetricswImpl::TimeUnitType CVXMetricswImpl::GetTimeUnit() const { return timeUnit; }
std::u16string CVXMetricswImpl::GetWorker() const { return worker; }

void CVXMetricswImpl::SetDomain(DomainType value) { domain = value; }
void CVXMetricswImpl::SetSystem(const std::u16string& value) { AssignWithin(system, value, maxSystemLength); }
void CVXMetricswImpl::SetInstance(const std::u16string& value) { AssignWithin(instance, value, maxInstanceLength); }
void CVXMetricswImpl::SetContext(const std::u16string& value) { AssignWithin(context, value, maxContextLength); }
void CVXMetricswImpl::SetDateTime(const std::u16string& value) { dateTime = value; }
void CVXMetricswImpl::SetGroupContact(const std::u16string& value)
{
    AssignWithin(groupContact, value, maxGroupContactLength);
}
void CVXMetricswImpl::SetCountValue(double value) { countValue = value; }
void CVXMetricswImpl::SetHostName(const std::u16string& value) { AssignWithin(hostName, value, maxHostNameLength); }
void CVXMetricswImpl::SetWorker(const std::u16string& value) { AssignWithin(worker, value, maxWorkerLength); }
void CVXMetricswImpl::SetTimeUnit(TimeUnitType value) { timeUnit = value; }

void CVXMetricswImpl::AddDataPair(const std::u16string& key, const std::u16string& value)
{
    std::u16string storedKey = NormalisedKey(key);
    std::u16string storedValue = NormalisedValue(storedKey, value);
    dataPairs.insert_or_assign(std::move(storedKey), std::move(storedValue));
}

void CVXMetricswImpl::RemoveDataPair(const std::u16string& key) { dataPairs.erase(NormalisedKey(key)); }

void CVXMetricswImpl::RemoveAllDataPairs() { dataPairs.clear(); }

void CVXMetricswImpl::Mark() { markTime = ReadIntervalMark(); }

double CVXMetricswImpl::GetElapsedTime() const { return InTimeUnit(ElapsedMilliseconds(markTime), timeUnit); }

void CVXMetricswImpl::SendMetricsTime() const { SendMetricsHelper(GetElapsedTime()); }

void CVXMetricswImpl::SendMetricsValue() const { SendMetricsHelper(countValue); }

void CVXMetricswImpl::AssertValid() const
{
    const auto fail = [](const char16_t* message) {
        throw CVXExceptionw(u"CVXMetricswImpl::AssertValid", 0, message);
    };
    if (domain == CVXMetricsw::DOMAIN_NONE) {
        fail(u"You must specify a valid domain");
    }
    CDomainCatalogue::GetDomainName(domain); // throws for a value outside the catalogue
    if (system.empty()) {
        fail(u"You must specify a system");
    }
    if (instance.empty()) {
        fail(u"You must specify an instance");
    }
    if (context.empty()) {
        fail(u"You must specify a context");
    }
    if (groupContact.empty()) {
        fail(u"You must specify a group contact");
    }
}

void CVXMetricswImpl::SendMetricsHelper(double /*count*/) const
{
    AssertValid();
    // Rendering and hand-over are added with the messaging layer.
    throw CVXExceptionw(u"CVXMetricswImpl::SendMetricsHelper", 0, u"No messaging transport is available");
}

} // namespace qel
