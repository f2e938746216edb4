#include "datapairs.h"

#include "textlimits.h"

namespace qel {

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

} // namespace qel
