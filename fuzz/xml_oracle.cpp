#include "xml_oracle.h"

#include "checked_texts.h"
#include "failure.h"
#include "metric_rules.h"
#include "work_timing.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

namespace qel::fuzzing {

namespace {

// Keys that libxml2 has read as element names, or not.
CCheckedTexts checkedKeys(1 << 14);

// What the parser saw of the document's root element.
struct CRootElement {
    bool seen = false;
    bool isEnvelope = false;
};

// The first element the parser starts is the root.
void OnStartElement(void* context, const xmlChar* localName, const xmlChar*, const xmlChar* uri, int,
                    const xmlChar**, int, int, const xmlChar**)
{
    auto* root = static_cast<CRootElement*>(static_cast<xmlParserCtxtPtr>(context)->_private);
    if (!root->seen) {
        root->seen = true;
        root->isEnvelope = std::strcmp(reinterpret_cast<const char*>(localName), "Operations") == 0 &&
                           uri != nullptr && std::strcmp(reinterpret_cast<const char*>(uri), envelopeNamespace) == 0;
    }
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

// A parser told of the start of each element and of nothing else, kept from
// document to document: libxml2 resets it for each, and making one was most of
// the allocations left in this check. Every so many documents it is made anew,
// so that the names it keeps (the keys of every document seen) stay few.
class CElementStartParser {
public:
    xmlParserCtxt& ForNextDocument()
    {
        if (parser == nullptr || ++documents == documentsAParser) {
            parser.reset(xmlNewParserCtxt());
            documents = 0;
            REQUIRE(parser != nullptr && parser->sax != nullptr, "libxml2 makes no parser");
            // The handler is the parser's own, freed with it; its errors go
            // where libxml2's go by default.
            std::memset(parser->sax, 0, sizeof *parser->sax);
            parser->sax->initialized = XML_SAX2_MAGIC;
            parser->sax->startElementNs = &OnStartElement;
        }
        return *parser;
    }

private:
    static constexpr int documentsAParser = 4096;
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser{nullptr, &xmlFreeParserCtxt};
    int documents = 0;
};

CElementStartParser elementStartParser;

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
// library's stands between the document and the parser. The parser judges
// every byte as it would when building a tree, and builds none (a tree was
// most of the allocations of this check, and allocations cost the most under
// ASan).
void RequireWellFormed(const std::u16string& document)
{
    const CWorkTimer timer(EWork::libxml2Oracle);
    xmlParserCtxt& parser = elementStartParser.ForNextDocument();
    CRootElement root;
    parser._private = &root;
    xmlCtxtReadMemory(&parser, reinterpret_cast<const char*>(document.data()), static_cast<int>(document.size() * 2),
                      "metric.xml", __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? "UTF-16BE" : "UTF-16LE",
                      XML_PARSE_NONET);
    parser._private = nullptr;
    REQUIRE(parser.wellFormed != 0, "libxml2 does not parse a handed-over document: " + Utf8(document));
    REQUIRE(root.seen && root.isEnvelope, "document without the envelope at its root: " + Utf8(document));
}

} // namespace qel::fuzzing
