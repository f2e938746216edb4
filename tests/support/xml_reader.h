// Parses a metric document with libxml2, as the metrics store would: the
// independent check that what the library writes is namespace-well-formed XML
// and means what was set.
#ifndef VXMETRICS_TESTS_XML_READER_H
#define VXMETRICS_TESTS_XML_READER_H

#include "support/document_elements.h"

#include <string>

namespace qel::testing {

// Parses `document` (UTF-16) with libxml2, checks its envelope and returns the
// elements of its METRIC_COLLECTION in document order. Records a test failure
// and returns nothing if it is not namespace-well-formed XML.
CXmlElements ReadWithLibxml2(const std::u16string& document);

// ReadWithLibxml2's elements, after checking that the library's own reader
// reads the same from `document`.
CXmlElements ReadBothWays(const std::u16string& document);

} // namespace qel::testing

#endif
