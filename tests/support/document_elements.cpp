/*
 * Turns a metric document, or its fields, into a list of element names and UTF-8 texts that tests
 * can compare.
 */
#include "support/document_elements.h"

#include "textconversion.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qel::testing {

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

CXmlElements ElementsOf(const MetricDocumentFields& fields)
{
    // These seven are listed even when empty, while HOSTNAME and WORKER are left out when empty.
    // Data pairs come last, in their own order.
    CXmlElements elements = {
        {"DOMAIN", Utf8(fields.domain)},
        {"SYSTEM", Utf8(fields.system)},
        {"INSTANCE", Utf8(fields.instance)},
        {"METRIC_CONTEXT", Utf8(fields.context)},
        {"METRIC_DATETIME", Utf8(fields.dateTime)},
        {"GROUP_CONTACT", Utf8(fields.groupContact)},
        {"COUNT_VALUE", Utf8(fields.countValue)},
    };
    if (!fields.hostName.empty()) {
        elements.emplace_back("HOSTNAME", Utf8(fields.hostName));
    }
    if (!fields.worker.empty()) {
        elements.emplace_back("WORKER", Utf8(fields.worker));
    }
    for (const auto& [key, value] : fields.dataPairs) {
        elements.emplace_back(Utf8(key), Utf8(value));
    }
    return elements;
}

CXmlElements ReadElements(const std::u16string& document)
{
    try {
        return ElementsOf(ReadMetricDocument(document));
    } catch (const std::invalid_argument& refused) {
        // ADD_FAILURE marks the test as failed but doesn't stop it, so the caller goes on with an
        // empty list. Other exception types pass through.
        ADD_FAILURE() << "the reader refused the document: " << refused.what() << "\n" << Utf8(document);
        return {};
    }
}

} // namespace qel::testing
