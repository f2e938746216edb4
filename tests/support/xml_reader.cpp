/*
 * Parses a document with libxml2, walks down its fixed chain of envelope elements and collects the
 * children of METRIC_COLLECTION as pairs of name and text. Problems are recorded as test failures,
 * not thrown; the walk goes on where it still has a node and otherwise returns an empty list.
 * ReadBothWays compares that list with what ReadElements gives for the same document.
 */
#include "support/xml_reader.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

namespace qel::testing {

namespace {

std::string Name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

std::string NamespaceOf(const xmlNode* node)
{
    // An element in no namespace has a null ns and yields "", which is what the check on
    // METRIC_COLLECTION expects.
    return node->ns != nullptr && node->ns->href != nullptr ? reinterpret_cast<const char*>(node->ns->href) : "";
}

// Text, whitespace and comments count as failures too. Returns null when there is no element,
// which the caller must check, and the last one when there are several.
const xmlNode* OnlyChildElement(const xmlNode* parent)
{
    const xmlNode* found = nullptr;
    for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            EXPECT_EQ(found, nullptr) << "more than one element under " << Name(parent);
            found = child;
        } else {
            ADD_FAILURE() << "unexpected node under " << Name(parent);
        }
    }
    return found;
}

} // namespace

CXmlElements ReadWithLibxml2(const std::u16string& document)
{
    const std::string bytes = Utf8(document);
    // The nodes used below belong to this document and are freed with it on every return, so the
    // results are copied into strings.
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "metric.xml", "UTF-8", XML_PARSE_NONET),
        &xmlFreeDoc);
    if (!doc) {
        ADD_FAILURE() << "libxml2 rejected the document: " << bytes;
        return {};
    }
    const xmlNode* node = xmlDocGetRootElement(doc.get());
    const char* envelope[] = {"Operations", "Transactions", "Transaction", "Statement"};
    // Each pass checks the current node, then steps to its child, so after "Statement" the node
    // should be METRIC_COLLECTION.
    for (const char* name : envelope) {
        if (node == nullptr) {
            ADD_FAILURE() << "envelope element " << name << " missing";
            return {};
        }
        EXPECT_EQ(Name(node), name);
        EXPECT_EQ(NamespaceOf(node), "http://statvault.qel/OPV");
        node = OnlyChildElement(node);
    }
    if (node == nullptr || Name(node) != "METRIC_COLLECTION") {
        ADD_FAILURE() << "METRIC_COLLECTION missing";
        return {};
    }
    EXPECT_EQ(NamespaceOf(node), "");

    CXmlElements elements;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) {
            ADD_FAILURE() << "text or other node directly in METRIC_COLLECTION";
            continue;
        }
        // xmlNodeGetContent returns an allocated copy, which must be released with xmlFree once
        // the text is in the list.
        xmlChar* content = xmlNodeGetContent(child);
        elements.emplace_back(Name(child), content != nullptr ? reinterpret_cast<const char*>(content) : "");
        xmlFree(content);
    }
    return elements;
}

CXmlElements ReadBothWays(const std::u16string& document)
{
    CXmlElements elements = ReadWithLibxml2(document);
    EXPECT_EQ(ReadElements(document), elements) << "the library reads the document otherwise than libxml2";
    return elements;
}

} // namespace qel::testing
