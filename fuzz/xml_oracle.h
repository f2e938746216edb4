// The checks made with libxml2, which knows nothing of the library.
#ifndef VXMETRICS_FUZZ_XML_ORACLE_H
#define VXMETRICS_FUZZ_XML_ORACLE_H

#include <string>

namespace qel::fuzzing {

// A key can be sent when it is a name without a colon that libxml2 reads back
// as the name of an element of its own; remembered per distinct key.
bool IsElementName(const std::u16string& key);

// libxml2, which knows nothing of the library, must take the document as
// well-formed XML with the envelope at its root.
// It reads the UTF-16 units themselves, so that no conversion of the
// library's stands between the document and the parser.
void RequireWellFormed(const std::u16string& document);

} // namespace qel::fuzzing

#endif
