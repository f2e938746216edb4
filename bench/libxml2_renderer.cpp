/*
 * Writes a metric record as an XML document through libxml2's xmlTextWriter. The constructor
 * converts the record's texts to UTF-8 once, and a render then only reads them. Each render makes
 * its own buffer, opens five nested elements, writes the fields into the innermost, closes all
 * five and hands the buffer to the caller. A failing writer call becomes an exception, and the
 * owning pointers then free writer and buffer.
 */
#include "libxml2_renderer.h"

#include "domaincatalogue.h"
#include "metricdocument.h"
#include "textconversion.h"

#include <libxml/xmlwriter.h>

#include <charconv>
#include <stdexcept>

namespace qel::bench {

namespace {

using platform::Utf16ToUtf8;

const char* const schemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

const xmlChar* XmlText(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }
const xmlChar* XmlText(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// The envelope's namespace, and where its schema is, as the store expects them.
const std::string& EnvelopeNamespace()
{
    // Converted at the first call and kept, so later renders pay nothing for it.
    static const std::string text = Utf16ToUtf8(std::u16string(metricDocumentNamespace));
    return text;
}

const std::string& SchemaLocation()
{
    // xsi:schemaLocation holds pairs of a namespace and a location parted by white space, hence
    // the space that starts the literal.
    static const std::string text = EnvelopeNamespace() + " OPVMultipleTransactionGroups.xsd";
    return text;
}

void Check(int result, const char* what)
{
    // The writer functions return a byte count or -1, so 0 is a success.
    if (result < 0) {
        throw std::runtime_error(std::string("xmlTextWriter failed in ") + what);
    }
}

// Frees the writer, which flushes it into its buffer.
struct CWriterFree {
    void operator()(xmlTextWriter* writer) const { xmlFreeTextWriter(writer); }
};

class CDocumentWriter {
public:
    // The buffer is only borrowed: freeing the writer leaves it alone, and it must outlive the
    // writer.
    explicit CDocumentWriter(xmlBuffer* buffer) : writer(xmlNewTextWriterMemory(buffer, 0))
    {
        if (!writer) {
            throw std::runtime_error("xmlNewTextWriterMemory failed");
        }
    }

    void Start(const char* name) { Check(xmlTextWriterStartElement(writer.get(), XmlText(name)), "StartElement"); }

    void Attribute(const char* name, const std::string& value)
    {
        // Works only while the start tag is still open, so attributes come before any text or
        // child element.
        Check(xmlTextWriterWriteAttribute(writer.get(), XmlText(name), XmlText(value)), "WriteAttribute");
    }

    // Always an end tag of its own: the renderer never writes <NAME/>.
    void End() { Check(xmlTextWriterFullEndElement(writer.get()), "FullEndElement"); }

    void Element(const char* name, const char* text)
    {
        Start(name);
        // WriteString escapes markup characters. An empty text still gives a start and an end tag.
        Check(xmlTextWriterWriteString(writer.get(), XmlText(text)), "WriteString");
        End();
    }

    void Element(const std::string& name, const std::string& text) { Element(name.c_str(), text.c_str()); }

    void Finish() { Check(xmlTextWriterFlush(writer.get()), "Flush"); }

private:
    std::unique_ptr<xmlTextWriter, CWriterFree> writer;
};

} // namespace

CLibXml2Renderer::CLibXml2Renderer(const CRecordFields& fields)
    : domain(Utf16ToUtf8(std::u16string(CDomainCatalogue::GetDomainNameView(fields.domain)))),
      system(Utf16ToUtf8(fields.system)),
      instance(Utf16ToUtf8(fields.instance)),
      context(Utf16ToUtf8(fields.context)),
      dateTime(Utf16ToUtf8(fields.dateTime)),
      groupContact(Utf16ToUtf8(fields.groupContact)),
      hostName(Utf16ToUtf8(fields.hostName)),
      worker(Utf16ToUtf8(fields.worker))
{
    if (fields.dateTime.empty()) {
        // Without this check the document would get an empty METRIC_DATETIME, as empty texts are
        // written too.
        throw std::invalid_argument("CLibXml2Renderer needs a record with a date-time");
    }
    for (const auto& [key, value] : fields.dataPairs) {
        dataPairs.emplace_back(Utf16ToUtf8(key), Utf16ToUtf8(value));
    }
}

CXmlBufferOwner CLibXml2Renderer::Render(double count) const
{
    // Room for the whole document at once, as the library's renderer reserves.
    CXmlBufferOwner buffer(xmlBufferCreateSize(1024));
    if (!buffer) {
        throw std::runtime_error("xmlBufferCreateSize failed");
    }
    {
        // The inner block destroys the writer before the buffer is given away, since the writer
        // still points into it.
        CDocumentWriter writer(buffer.get());
        // No xmlTextWriterStartDocument: the document has no declaration.
        writer.Start("opv:Operations");
        writer.Attribute("xmlns:opv", EnvelopeNamespace());
        writer.Attribute("xmlns:xsi", schemaInstanceNamespace);
        writer.Attribute("xsi:schemaLocation", SchemaLocation());
        writer.Start("opv:Transactions");
        writer.Start("opv:Transaction");
        writer.Start("opv:Statement");
        writer.Start("METRIC_COLLECTION");

        writer.Element("DOMAIN", domain);
        writer.Element("SYSTEM", system);
        writer.Element("INSTANCE", instance);
        writer.Element("METRIC_CONTEXT", context);
        writer.Element("METRIC_DATETIME", dateTime);
        writer.Element("GROUP_CONTACT", groupContact);
        // The longest finite value takes 314 characters: a sign, 309 digits, the point and 3
        // decimals. 12.5 becomes 12.500. to_chars writes no terminator, so one place is held back
        // for it.
        char countText[400];
        const std::to_chars_result written =
            std::to_chars(countText, countText + sizeof countText - 1, count, std::chars_format::fixed, 3);
        *written.ptr = '\0';
        writer.Element("COUNT_VALUE", countText);
        // An empty host name or worker leaves its element out, unlike the fields above.
        if (!hostName.empty()) {
            writer.Element("HOSTNAME", hostName);
        }
        if (!worker.empty()) {
            writer.Element("WORKER", worker);
        }
        for (const auto& [key, value] : dataPairs) {
            writer.Element(key, value);
        }

        // One End for each of the five bare Start calls; Element closes its own. Another nesting
        // level needs this count raised.
        for (int level = 0; level < 5; ++level) {
            writer.End();
        }
        writer.Finish();
    }
    return buffer;
}

std::string CLibXml2Renderer::RenderText(double count) const
{
    const CXmlBufferOwner buffer = Render(count);
    const auto* content = reinterpret_cast<const char*>(xmlBufferContent(buffer.get()));
    // Copies the bytes before the buffer is freed on return.
    return std::string(content, static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

} // namespace qel::bench
