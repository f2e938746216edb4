// Parses a metric document with libxml2, as the metrics store would, and
// returns the elements of its METRIC_COLLECTION in document order.
#ifndef VXMETRICS_TESTS_XML_READER_H
#define VXMETRICS_TESTS_XML_READER_H

#include <string>
#include <utility>
#include <vector>

namespace qel::testing {

// Element name and text, both UTF-8.
using CXmlElements = std::vector<std::pair<std::string, std::string>>;

// Parses `document` (UTF-16) and checks its envelope. Records a test failure
// and returns nothing if it is not namespace-well-formed XML.
CXmlElements ReadMetricDocument(const std::u16string& document);

std::string Utf8(const std::u16string& text);

} // namespace qel::testing

#endif
