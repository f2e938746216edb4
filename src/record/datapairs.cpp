/*
 * Cuts a caller's key and value to the form a metric record stores, and judges whether a stored
 * key can become an XML element. The key is cut first, because both the value's limit and the
 * sendable test depend on the cut key.
 */
#include "datapairs.h"

#include "textlimits.h"
#include "xmlrules.h"

#include <cstdint>
#include <string_view>

namespace qel {

namespace {

constexpr std::u16string_view metricElementNames[] = {
    u"METRIC_COLLECTION", u"DOMAIN",        u"SYSTEM",      u"INSTANCE", u"METRIC_CONTEXT",
    u"METRIC_DATETIME",   u"GROUP_CONTACT", u"COUNT_VALUE", u"HOSTNAME", u"WORKER",
};

// Bit n set when a name has n units.
constexpr std::uint32_t NameLengths()
{
    // DOMAIN, SYSTEM and WORKER share bit 6 and METRIC_COLLECTION sets bit 17; a name of 32 units
    // or more would not fit this mask.
    std::uint32_t lengths = 0;
    for (const std::u16string_view name : metricElementNames) {
        lengths |= std::uint32_t{1} << name.size();
    }
    return lengths;
}
constexpr std::uint32_t metricElementNameLengths = NameLengths();

} // namespace

bool IsAttributeKey(const std::u16string& key)
{
    return key.size() == 6 && key.compare(0, 5, u"ATTR_") == 0 && key[5] >= u'1' && key[5] <= u'7';
}

std::u16string NormalisedKey(const std::u16string& key)
{
    return key.substr(0, LengthWithin(key, maxDataPairKeyLength));
}

std::u16string NormalisedValue(const std::u16string& normalisedKey, const std::u16string& value)
{
    const std::size_t limit = IsAttributeKey(normalisedKey) ? maxAttributeValueLength : maxDataPairValueLength;
    return value.substr(0, LengthWithin(value, limit));
}

bool IsMetricElementName(const std::u16string& key)
{
    // Checked on every send: most keys differ from every name already in
    // their length or their first unit.
    if (key.size() >= 32 || (metricElementNameLengths >> key.size() & 1u) == 0) {
        // Sizes of 32 and up stop before the shift, which would be undefined for them. An empty
        // key stops here too, since bit 0 is clear, so key[0] below exists.
        return false;
    }
    for (const std::u16string_view name : metricElementNames) {
        if (key.size() == name.size() && key[0] == name[0] && key == name) {
            return true;
        }
    }
    return false;
}

bool IsSendableKey(const std::u16string& normalisedKey)
{
    return IsXmlNcName(normalisedKey) && !IsMetricElementName(normalisedKey);
}

std::u16string DataPairKeyDefect(const std::u16string& normalisedKey)
{
    // Must agree with IsSendableKey: CVXMetricswImpl::FindDefect asks for this text only while its
    // count of unsendable keys is not zero.
    if (!IsXmlNcName(normalisedKey)) {
        return u"Data pair key \"" + normalisedKey + u"\" is not a valid XML element name";
    }
    if (IsMetricElementName(normalisedKey)) {
        return u"Data pair key \"" + normalisedKey + u"\" is already an element of the metric";
    }
    return std::u16string();
}

} // namespace qel
