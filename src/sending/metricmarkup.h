// The fixed markup of the metric document, shared by the renderer that writes
// it and the reader that takes it back apart. Fixed markup between two texts
// is one piece.
#ifndef QEL_SENDING_METRICMARKUP_H
#define QEL_SENDING_METRICMARKUP_H

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace qel::markup {

// The envelope's start tag, and everything up to the domain's text.
extern const std::u16string envelopeStartTag;
extern const std::u16string documentOpening;
inline constexpr std::u16string_view envelopeEndTag = u"</opv:Operations>";

inline constexpr std::u16string_view afterDomain = u"</DOMAIN><SYSTEM>";
inline constexpr std::u16string_view afterSystem = u"</SYSTEM><INSTANCE>";
inline constexpr std::u16string_view afterInstance = u"</INSTANCE><METRIC_CONTEXT>";
inline constexpr std::u16string_view afterContext = u"</METRIC_CONTEXT><METRIC_DATETIME>";
inline constexpr std::u16string_view afterDateTime = u"</METRIC_DATETIME><GROUP_CONTACT>";
inline constexpr std::u16string_view afterGroupContact = u"</GROUP_CONTACT><COUNT_VALUE>";
inline constexpr std::u16string_view afterCount = u"</COUNT_VALUE>";
inline constexpr std::u16string_view hostNameOpen = u"<HOSTNAME>";
inline constexpr std::u16string_view hostNameClose = u"</HOSTNAME>";
inline constexpr std::u16string_view workerOpen = u"<WORKER>";
inline constexpr std::u16string_view workerClose = u"</WORKER>";
inline constexpr std::u16string_view documentClosing =
    u"</METRIC_COLLECTION></opv:Statement></opv:Transaction></opv:Transactions></opv:Operations>";

// The reference each character is written as when escaped: the markup
// characters, and the line breaks. A parser would read a carriage return back
// as a line feed, and a raw line feed would split the one-line document
// wherever it is read line by line (stdout:, a spool read with grep). Tab is
// written as it is. Only characters up to '>' need a look.
struct CEscapes {
    std::u16string_view reference[u'>' + 1] = {};
    constexpr CEscapes()
    {
        reference[u'&'] = u"&amp;";
        reference[u'<'] = u"&lt;";
        reference[u'>'] = u"&gt;";
        reference[u'\n'] = u"&#10;";
        reference[u'\r'] = u"&#13;";
    }

    // The most units one character can become.
    constexpr std::size_t LongestReference() const
    {
        std::size_t longest = 1;
        for (std::size_t c = 0; c < std::size(reference); ++c) {
            longest = std::max(longest, reference[c].size());
        }
        return longest;
    }
};
inline constexpr CEscapes escapes;

} // namespace qel::markup

#endif
