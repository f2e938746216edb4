// Limits on the extra key/value pairs of a metric.
#ifndef QEL_RECORD_DATAPAIRS_H
#define QEL_RECORD_DATAPAIRS_H

#include <cstddef>
#include <string>

namespace qel {

constexpr std::size_t maxDataPairKeyLength = 50;
constexpr std::size_t maxDataPairValueLength = 255;
constexpr std::size_t maxAttributeValueLength = 50;

// True for the seven attribute keys "ATTR_1" to "ATTR_7", whose values are
// held to the shorter limit.
bool IsAttributeKey(const std::u16string& key);

// The key as stored: its first 50 units.
std::u16string NormalisedKey(const std::u16string& key);

// The value as stored under the (already normalised) key.
std::u16string NormalisedValue(const std::u16string& normalisedKey, const std::u16string& value);

} // namespace qel

#endif
