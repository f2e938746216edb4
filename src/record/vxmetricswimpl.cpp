#include "vxmetricswimpl.h"

#include "datapairs.h"
#include "domaincatalogue.h"
#include "intervaltimer.h"
#include "textlimits.h"
#include "xmlrules.h"

#include <qel/vxexceptionw.h>

#include <stdexcept>
#include <string_view>
#include <utility>

namespace qel {

CVXMetricswImpl::CVXMetricswImpl() = default;

CVXMetricswImpl::CVXMetricswImpl(DomainType domain, const std::u16string& system, const std::u16string& instance,
                                 const std::u16string& context, const std::u16string& dateTime, double countValue,
                                 const std::u16string& groupContact, const std::u16string& hostName,
                                 const std::u16string& worker)
{
    fields.domain = domain;
    fields.system = system;
    fields.instance = instance;
    fields.context = context;
    fields.dateTime = dateTime;
    fields.countValue = countValue;
    fields.groupContact = groupContact;
    fields.hostName = hostName;
    fields.worker = worker;
}

CVXMetricswImpl::CVXMetricswImpl(const CVXMetricswImpl& other)
    : fields(other.fields), unsendableKeys(other.unsendableKeys), sender(other.sender)
{
}

CVXMetricswImpl& CVXMetricswImpl::operator=(const CVXMetricswImpl& other)
{
    if (this != &other) {
        // Copy first, then move in: a copy that runs out of memory leaves
        // this record exactly as it was instead of half assigned.
        CRecordFields copy = other.fields;
        fields = std::move(copy);
        unsendableKeys = other.unsendableKeys;
    }
    return *this;
}

CVXMetricswImpl::~CVXMetricswImpl() = default;

std::u16string CVXMetricswImpl::GetContext() const { return fields.context; }
double CVXMetricswImpl::GetCountValue() const { return fields.countValue; }
std::u16string CVXMetricswImpl::GetDateTime() const { return fields.dateTime; }
CVXMetricswImpl::DomainType CVXMetricswImpl::GetDomain() const { return fields.domain; }
std::u16string CVXMetricswImpl::GetGroupContact() const { return fields.groupContact; }
std::u16string CVXMetricswImpl::GetHostName() const { return fields.hostName; }
std::u16string CVXMetricswImpl::GetInstance() const { return fields.instance; }
std::u16string CVXMetricswImpl::GetSystem() const { return fields.system; }
CVXMetricswImpl::TimeUnitType CVXMetricswImpl::GetTimeUnit() const { return fields.timeUnit; }
std::u16string CVXMetricswImpl::GetWorker() const { return fields.worker; }

void CVXMetricswImpl::SetDomain(DomainType value) { fields.domain = value; }
void CVXMetricswImpl::SetSystem(const std::u16string& value) { AssignWithin(fields.system, value, maxSystemLength); }
void CVXMetricswImpl::SetInstance(const std::u16string& value)
{
    AssignWithin(fields.instance, value, maxInstanceLength);
}
void CVXMetricswImpl::SetContext(const std::u16string& value)
{
    AssignWithin(fields.context, value, maxContextLength);
}
void CVXMetricswImpl::SetDateTime(const std::u16string& value) { fields.dateTime = value; }
void CVXMetricswImpl::SetGroupContact(const std::u16string& value)
{
    AssignWithin(fields.groupContact, value, maxGroupContactLength);
}
void CVXMetricswImpl::SetCountValue(double value) { fields.countValue = value; }
void CVXMetricswImpl::SetHostName(const std::u16string& value)
{
    AssignWithin(fields.hostName, value, maxHostNameLength);
}
void CVXMetricswImpl::SetWorker(const std::u16string& value) { AssignWithin(fields.worker, value, maxWorkerLength); }
void CVXMetricswImpl::SetTimeUnit(TimeUnitType value) { fields.timeUnit = value; }

void CVXMetricswImpl::AddDataPair(const std::u16string& key, const std::u16string& value)
{
    std::u16string storedKey = NormalisedKey(key);
    std::u16string storedValue = NormalisedValue(storedKey, value);
    const bool sendable = IsSendableKey(storedKey);
    const bool inserted = fields.dataPairs.insert_or_assign(std::move(storedKey), std::move(storedValue)).second;
    if (inserted && !sendable) {
        ++unsendableKeys;
    }
}

void CVXMetricswImpl::RemoveDataPair(const std::u16string& key)
{
    const auto pair = fields.dataPairs.find(NormalisedKey(key));
    if (pair != fields.dataPairs.end()) {
        if (!IsSendableKey(pair->first)) {
            --unsendableKeys;
        }
        fields.dataPairs.erase(pair);
    }
}

void CVXMetricswImpl::RemoveAllDataPairs()
{
    fields.dataPairs.clear();
    unsendableKeys = 0;
}

void CVXMetricswImpl::Mark() { fields.markTime = ReadIntervalMark(); }

double CVXMetricswImpl::GetElapsedTime() const
{
    return InTimeUnit(ElapsedMilliseconds(fields.markTime), fields.timeUnit);
}

void CVXMetricswImpl::SendMetricsTime() const { SendMetricsHelper(GetElapsedTime()); }

void CVXMetricswImpl::SendMetricsValue() const { SendMetricsHelper(fields.countValue); }

void CVXMetricswImpl::SendMetricsHelper(double count) const
{
    AssertValid();
    HandToSender(count);
}

void CVXMetricswImpl::HandToSender(double count) const
{
    if (sender == nullptr) {
        throw std::logic_error("CVXMetricswImpl::SendMetricsHelper: the record has no sender");
    }
    sender(fields, count);
}

bool CVXMetricswImpl::IsMarked() const { return fields.markTime != notMarked; }

std::u16string CVXMetricswImpl::SendMetricsValueOrDefect() const { return SendOrDefect(fields.countValue); }

std::u16string CVXMetricswImpl::SendMetricsTimeOrDefect() const
{
    if (!IsMarked()) {
        // The message ElapsedMilliseconds throws with.
        return u"You must call the Mark() function before calling SendMetricsTime()";
    }
    return SendOrDefect(GetElapsedTime());
}

std::u16string CVXMetricswImpl::SendOrDefect(double count) const
{
    CDefect defect = FindDefect();
    if (defect.source != nullptr) {
        // An exception takes its message up to the first zero unit (a key may
        // hold one).
        const std::size_t end = defect.message.find(u'\0');
        if (end != std::u16string::npos) {
            defect.message.resize(end);
        }
        return std::move(defect.message);
    }
    HandToSender(count);
    return std::u16string();
}

namespace {

constexpr const char16_t* assertValidSource = u"CVXMetricswImpl::AssertValid";

CVXMetricswImpl::CDefect Invalid(std::u16string message)
{
    return CVXMetricswImpl::CDefect{assertValidSource, std::move(message)};
}

// A text written under `element` must hold only characters XML can carry.
// The message is built only on failure: this runs on every send.
bool IsXmlTextOf(std::u16string_view text, std::u16string_view element, CVXMetricswImpl::CDefect& defect)
{
    if (!text.empty() && HasNonXmlCharacter(text)) {
        defect = Invalid(std::u16string(element) + u" contains a character that XML cannot carry");
        return false;
    }
    return true;
}

} // namespace

void CVXMetricswImpl::AssertValid() const
{
    const CDefect defect = FindDefect();
    if (defect.source != nullptr) {
        throw CVXExceptionw(defect.source, 0, defect.message.c_str());
    }
}

CVXMetricswImpl::CDefect CVXMetricswImpl::FindDefect() const
{
    if (fields.domain == CVXMetricsw::DOMAIN_NONE) {
        return Invalid(u"You must specify a valid domain");
    }
    if (!CDomainCatalogue::IsCatalogueValue(fields.domain)) {
        // As the catalogue refuses the value.
        return CDefect{u"CVXMetricsw::GetDomainName", u"Invalid DomainType value"};
    }
    if (fields.system.empty()) {
        return Invalid(u"You must specify a system");
    }
    if (fields.instance.empty()) {
        return Invalid(u"You must specify an instance");
    }
    if (fields.context.empty()) {
        return Invalid(u"You must specify a context");
    }
    if (fields.groupContact.empty()) {
        return Invalid(u"You must specify a group contact");
    }

    // (The element names are views made at compile time: this runs on every
    // send.)
    using namespace std::string_view_literals;
    // Everything handed over must parse back to exactly what was set: a key
    // becomes an element name of its own, one the document does not already
    // write, and every text must be XML 1.0 characters.
    // One walk over the pairs: the keys are judged at once, and the first
    // value XML cannot carry is kept to be reported after the fields' texts,
    // in the order the checks have always been made.
    const std::u16string* firstBadValueKey = nullptr;
    for (const auto& pair : fields.dataPairs) {
        if (unsendableKeys != 0) {
            std::u16string keyDefect = DataPairKeyDefect(pair.first);
            if (!keyDefect.empty()) {
                return Invalid(std::move(keyDefect));
            }
        }
        if (firstBadValueKey == nullptr && HasNonXmlCharacter(pair.second)) {
            firstBadValueKey = &pair.first;
        }
    }
    // Every text is good on nearly every send: judged all at once first, and
    // only when one is not, again one by one for the message.
    const auto isXmlText = [](const std::u16string& text) { return text.empty() || !HasNonXmlCharacter(text); };
    if (firstBadValueKey == nullptr && isXmlText(fields.system) && isXmlText(fields.instance) &&
        isXmlText(fields.context) && isXmlText(fields.dateTime) && isXmlText(fields.groupContact) &&
        isXmlText(fields.hostName) && isXmlText(fields.worker)) {
        return CDefect{};
    }
    CDefect defect;
    if (IsXmlTextOf(fields.system, u"SYSTEM"sv, defect) && IsXmlTextOf(fields.instance, u"INSTANCE"sv, defect) &&
        IsXmlTextOf(fields.context, u"METRIC_CONTEXT"sv, defect) &&
        IsXmlTextOf(fields.dateTime, u"METRIC_DATETIME"sv, defect) &&
        IsXmlTextOf(fields.groupContact, u"GROUP_CONTACT"sv, defect) &&
        IsXmlTextOf(fields.hostName, u"HOSTNAME"sv, defect) && IsXmlTextOf(fields.worker, u"WORKER"sv, defect) &&
        firstBadValueKey != nullptr) {
        IsXmlTextOf(fields.dataPairs.find(*firstBadValueKey)->second, *firstBadValueKey, defect);
    }
    return defect;
}

} // namespace qel
