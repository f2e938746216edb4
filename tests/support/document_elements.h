// A metric document's elements as name/text pairs, read with the library's
// own reader: the form the tests compare documents in.
#ifndef VXMETRICS_TESTS_DOCUMENT_ELEMENTS_H
#define VXMETRICS_TESTS_DOCUMENT_ELEMENTS_H

#include <qel/metricreader.h>

#include <string>
#include <utility>
#include <vector>

namespace qel::testing {

// Element name and text, both UTF-8, in document order.
using CXmlElements = std::vector<std::pair<std::string, std::string>>;

// The elements of METRIC_COLLECTION that `fields` stand for: HOSTNAME and
// WORKER only when they are not empty.
CXmlElements ElementsOf(const MetricDocumentFields& fields);

// Reads `document` with qel::ReadMetricDocument. Records a test failure and
// returns nothing if the reader refuses it.
CXmlElements ReadElements(const std::u16string& document);

std::string Utf8(const std::u16string& text);

} // namespace qel::testing

#endif
