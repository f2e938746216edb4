#include "xml_oracle.h"

#include "checked_texts.h"
#include "failure.h"
#include "metric_rules.h"
#include "work_timing.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

namespace qel::fuzzing {

namespace {

// Keys that libxml2 has read as element names, or not.
CCheckedTexts checkedKeys(1 << 14);

std::string Name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

std::string NamespaceOf(const xmlNode* node)
{
    return node->ns != nullptr && node->ns->href != nullptr ? reinterpret_cast<const char*>(node->ns->href) : "";
}

// A key can be sent when it is a name without a colon that libxml2 reads back
// as the name of an element of its own.
bool ParsesAsElementName(const std::u16string& key)
{
    const CWorkTimer timer(EWork::keyOracle);
    const std::string name = Utf8(key);
    const std::string probe = "<" + name + "/>";
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(probe.data(), static_cast<int>(probe.size()), "key.xml", "UTF-8",
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    if (!doc) {
        return false;
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    return root != nullptr && name == reinterpret_cast<const char*>(root->name) && root->properties == nullptr &&
           root->nsDef == nullptr && root->children == nullptr;
}

} // namespace

bool IsElementName(const std::u16string& key)
{
    if (key.empty() || key.find(u':') != std::u16string::npos || !IsXmlText(key)) {
        return false;
    }
    const CCheckedTexts::CKey hash = CTextHash().Add(key).Key();
    if (const bool* known = checkedKeys.Find(hash)) {
        return *known;
    }
    const bool result = ParsesAsElementName(key);
    checkedKeys.Add(hash, result);
    return result;
}

// libxml2, which knows nothing of the library, must take the document as
// well-formed XML with the envelope at its root.
// It reads the UTF-16 units themselves, so that no conversion of the
// library's stands between the document and the parser.
void RequireWellFormed(const std::u16string& document)
{
    const CWorkTimer timer(EWork::libxml2Oracle);
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(reinterpret_cast<const char*>(document.data()), static_cast<int>(document.size() * 2),
                      "metric.xml", __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? "UTF-16BE" : "UTF-16LE", XML_PARSE_NONET),
        &xmlFreeDoc);
    REQUIRE(doc != nullptr, "libxml2 does not parse a handed-over document: " + Utf8(document));
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    REQUIRE(root != nullptr && Name(root) == "Operations" && NamespaceOf(root) == envelopeNamespace,
            "document without the envelope at its root: " + Utf8(document));
}

} // namespace qel::fuzzing
