// Rules for the extra key/value pairs of a metric: their limits, and which
// keys can name an element of the document.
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

// True for the names of the elements the document writes for the metric
// itself (METRIC_COLLECTION and the fields in it, optional ones included): a
// pair under one of them would give the document a second such element.
// Names are compared exactly, as XML does.
bool IsMetricElementName(const std::u16string& key);

// True when a pair stored under `normalisedKey` can be sent: the key is an
// XML element name and names no element of the metric.
bool IsSendableKey(const std::u16string& normalisedKey);

// Why a pair stored under `normalisedKey` cannot be sent, as validation
// reports it; empty when it can.
std::u16string DataPairKeyDefect(const std::u16string& normalisedKey);

} // namespace qel

#endif
