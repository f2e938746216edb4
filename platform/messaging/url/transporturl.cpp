/*
 * Parses a transport url by offsets into the unchanged string, so that the place of each piece can
 * be compared with the url's last @ before an error quotes it. Parse first sets a wide mask, then
 * checks the scheme and reads the options, and then takes the path for one of three forms: file
 * with //, another scheme with //, or no //. Only after all that succeeds may the mask narrow to
 * the password alone. Later errors from the option methods rely on `quotableOptions`, which is
 * filled during parsing.
 */
#include "messaging/url/transporturl.h"

#include "messaging/url/percentencoding.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qel::messaging {

namespace {

constexpr std::size_t none = std::string::npos;

bool IsSchemeStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsSchemeCharacter(char c)
{
    return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the scheme ends: after "scheme:" and a "//" that follows it; 0 when
// the url does not start with a scheme. No @ can come before this point.
std::size_t SchemeEnd(const std::string& url)
{
    const std::size_t colon = url.find(':');
    if (colon == none || colon == 0 || !IsSchemeStart(url[0])) {
        return 0;
    }
    for (std::size_t i = 1; i < colon; ++i) {
        if (!IsSchemeCharacter(url[i])) {
            return 0;
        }
    }
    return url.compare(colon + 1, 2, "//") == 0 ? colon + 3 : colon + 1;
}

// The url with everything from the end of its scheme to its last @ shown as
// "***": whatever a password holds, none of it is left.
std::string MaskedToLastAt(const std::string& url)
{
    const std::size_t lastAt = url.rfind('@');
    return lastAt == none ? url : url.substr(0, SchemeEnd(url)) + "***" + url.substr(lastAt);
}

// Takes a url apart into a CTransportUrl. Errors go through the url's
// Refuse, so its masked form is set before anything is read, and they quote
// only text that lies wholly after the url's last @.
class CUrlParser {
public:
    // Both arguments are held by reference and must outlive the parser.
    CUrlParser(const std::string& url, CTransportUrl& parsed) : url(url), parsed(parsed), lastAt(url.rfind('@')) {}

    void Parse()
    {
        // Has to come first because every later Refuse prints it. The wide form is used since,
        // until parsing succeeds, it is not known where a password ends.
        parsed.masked = MaskedToLastAt(url);
        if (SchemeEnd(url) == 0) {
            parsed.Refuse("no scheme; expected for example \"memory:\" or \"file:/var/spool/metrics\"");
        }
        const std::size_t colon = url.find(':');
        parsed.scheme = url.substr(0, colon);
        const std::size_t question = url.find('?', colon + 1);
        const std::size_t restEnd = question == none ? url.size() : question;
        if (question != none) {
            ParseOptions(question + 1);
        }
        if (url.compare(colon + 1, 2, "//") == 0 && parsed.scheme == "file") {
            ParseFileAuthority(colon + 3, restEnd);
        } else if (url.compare(colon + 1, 2, "//") == 0) {
            // The authority ends at the first / (or at the query).
            const std::size_t authority = colon + 3;
            // Taking the smaller offset handles both a missing slash and one that lies inside the
            // query.
            const std::size_t end = std::min(url.find('/', authority), restEnd);
            ParseAuthority(authority, end);
            parsed.path = url.substr(end, restEnd - end);
        } else {
            parsed.path = Decoded(colon + 1, restEnd);
        }
        // Only when the last @ is the one that ends the credentials can the
        // url show all but its password.
        if (lastAt != none && lastAt == userInfoEnd) {
            parsed.masked = passwordColon == none ? url : url.substr(0, passwordColon + 1) + "***" + url.substr(lastAt);
        }
    }

private:
    // `offset` is where a piece begins; a piece that begins after the last @ lies wholly beyond
    // it. A url with no @ has nothing to hide.
    bool Quotable(std::size_t offset) const { return lastAt == none || offset > lastAt; }

    std::string Decoded(std::size_t begin, std::size_t end) const
    {
        std::optional<std::string> decoded = PercentDecode(std::string_view(url).substr(begin, end - begin));
        if (!decoded) {
            parsed.Refuse("bad percent escape");
        }
        return std::move(*decoded);
    }

    void ParseOptions(std::size_t begin)
    {
        std::size_t start = begin;
        // With a trailing &, `start` reaches the url's size and gives one empty item; empty items
        // are skipped, also between two &.
        while (start <= url.size()) {
            const std::size_t end = std::min(url.find('&', start), url.size());
            if (end > start) {
                const std::size_t equals = url.find('=', start);
                // The search for = is not limited to this item. In "a&b=1" the first one found
                // belongs to b, so an offset at or past `end` means that this item has none.
                if (equals >= end || equals == start) {
                    const std::string item = url.substr(start, end - start);
                    parsed.Refuse(Quotable(start) ? "option \"" + item + "\" is not name=value"
                                                  : std::string("an option is not name=value"));
                }
                std::string name = Decoded(start, equals);
                // A repeated name keeps its last value, so its quotability is that of the last
                // occurrence too. In ?x=a@b&x=2 the second x replaces the first and may be quoted.
                if (Quotable(start)) {
                    parsed.quotableOptions.insert(name);
                } else {
                    parsed.quotableOptions.erase(name);
                }
                // `name` is moved from here, so the set has to be updated before this line.
                parsed.options[std::move(name)] = Decoded(equals + 1, end);
            }
            start = end + 1;
        }
    }

    // [begin, restEnd): what follows "file://". A spool is a folder of this
    // host: the authority is empty (file:///PATH) or "localhost". Any other
    // host is refused rather than dropped, which would store under /PATH.
    void ParseFileAuthority(std::size_t begin, std::size_t restEnd)
    {
        const std::size_t end = std::min(url.find('/', begin), restEnd);
        std::string host = url.substr(begin, end - begin);
        // Only the copy used for comparison is lowercased, and only in ASCII; the error quotes the
        // host as it was written.
        std::transform(host.begin(), host.end(), host.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
        if (!host.empty() && host != "localhost") {
            const std::string named = Quotable(begin) ? "names the host \"" + url.substr(begin, end - begin) + "\""
                                                      : std::string("names a host");
            parsed.Refuse(named + "; a file spool is a folder of this host: give file:/PATH, file:///PATH or "
                                  "file://localhost/PATH");
        }
        parsed.path = Decoded(end, restEnd);
    }

    // [begin, end): [user[:password]@]host[:port][,host[:port]...], the
    // credentials ending at the last @.
    void ParseAuthority(std::size_t begin, std::size_t end)
    {
        std::size_t hostBegin = begin;
        // Starting at end - 1 keeps an @ in the path or query out of the credentials. The guard
        // covers an empty authority, which has no last character to start from.
        const std::size_t at = end > begin ? url.rfind('@', end - 1) : none;
        if (at != none && at >= begin) {
            // Parse compares this offset with `lastAt` to decide whether the mask may be narrowed.
            userInfoEnd = at;
            const std::size_t colon = url.find(':', begin);
            // The first colon may be missing or belong to a port. In u@h:5672 it lies past the @,
            // so the user is "u" and no password is set; in a:b:c@h the password is "b:c".
            parsed.user = Decoded(begin, std::min(colon, at));
            if (colon < at) {
                passwordColon = colon;
                parsed.password = Decoded(colon + 1, at);
                parsed.hasPassword = true;
            }
            hostBegin = at + 1;
        }
        // A comma cannot be part of a host name, nor of an IPv6 address.
        while (true) {
            // A comma beyond the authority is clipped to `end`, which also marks the last host.
            // "h1:1,h2" gives two hosts; "h1," leaves an empty second one, which ParseHost
            // refuses.
            const std::size_t comma = std::min(url.find(',', hostBegin), end);
            parsed.hosts.push_back(ParseHost(hostBegin, comma));
            if (comma == end) {
                break;
            }
            hostBegin = comma + 1;
        }
        // The loop adds at least one host or throws, so front() exists.
        parsed.host = parsed.hosts.front().host;
        parsed.port = parsed.hosts.front().port;
    }

    // [begin, end): host[:port], an IPv6 address in brackets.
    CUrlHost ParseHost(std::size_t begin, std::size_t end) const
    {
        CUrlHost parsedHost;
        std::size_t portBegin = none;
        if (begin < end && url[begin] == '[') {
            const std::size_t close = url.find(']', begin);
            // This covers both a missing ] and one found beyond this host, such as in the next
            // host of the list.
            if (close >= end) {
                parsed.Refuse("unclosed [ in the host");
            }
            parsedHost.host = url.substr(begin + 1, close - begin - 1);
            if (close + 1 < end) {
                if (url[close + 1] != ':') {
                    parsed.Refuse("unexpected text after the host");
                }
                // In [::1]:5672 the bracket closes at offset 4, so the host is "::1" and the port
                // starts at 6.
                portBegin = close + 2;
            }
        } else {
            const std::size_t colon = url.find(':', begin);
            parsedHost.host = url.substr(begin, std::min(colon, end) - begin);
            if (colon < end) {
                portBegin = colon + 1;
            }
        }
        if (parsedHost.host.empty()) {
            parsed.Refuse("no host");
        }
        // The offset, not the text, tells whether a port was given: "h" keeps port 0, while "h:"
        // has an empty port text and is refused.
        if (portBegin != none) {
            const std::string portText = portBegin == none ? std::string() : url.substr(portBegin, end - portBegin);
            // The tests run from left to right, so stoi is reached only with one to five digits.
            // "65536" passes those and fails the upper limit.
            if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != none ||
                std::stoi(portText) < 1 || std::stoi(portText) > 65535) {
                parsed.Refuse(Quotable(begin) ? "port \"" + portText + "\" is not a number from 1 to 65535"
                                              : std::string("the port is not a number from 1 to 65535"));
            }
            parsedHost.port = std::stoi(portText);
        }
        return parsedHost;
    }

    const std::string& url;
    CTransportUrl& parsed;
    const std::size_t lastAt;
    std::size_t userInfoEnd = none;   // the @ that ends the credentials
    std::size_t passwordColon = none; // the : before the password
};

} // namespace

CTransportUrl ParseTransportUrl(const std::string& url)
{
    CTransportUrl parsed;
    // A refusal leaves by exception, so a caller never receives a partly filled result.
    CUrlParser(url, parsed).Parse();
    return parsed;
}

void CTransportUrl::Refuse(const std::string& why) const
{
    throw std::invalid_argument("messaging transport url \"" + masked + "\": " + why);
}

std::string CTransportUrl::OptionInError(const std::string& name) const
{
    const auto found = options.find(name);
    // The name comes from the caller and can be shown; the value comes from the url and needs
    // permission from the set.
    if (found == options.end() || quotableOptions.count(name) == 0) {
        return name;
    }
    return name + "=\"" + found->second + "\"";
}

void CTransportUrl::RequireKnownOptions(const std::vector<std::string>& known) const
{
    for (const auto& option : options) {
        bool isKnown = false;
        std::string list;
        for (const std::string& name : known) {
            isKnown = isKnown || option.first == name;
            list += list.empty() ? name : std::string(", ") + name;
        }
        if (!isKnown) {
            const std::string named =
                quotableOptions.count(option.first) != 0 ? "unknown option \"" + option.first + "\"" : "unknown option";
            Refuse(named + (list.empty() ? std::string("; this transport takes none") : "; known: " + list));
        }
    }
}

std::string CTransportUrl::TextOption(const std::string& name, const std::string& fallback) const
{
    const auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
}

std::uint64_t CTransportUrl::NumberOption(const std::string& name, std::uint64_t fallback) const
{
    const auto found = options.find(name);
    if (found == options.end()) {
        return fallback;
    }
    const std::string& text = found->second;
    // At most 18 digits keeps stoull within 64 bits, and the digit test excludes signs and spaces.
    // "n=" is refused, since the fallback is for an absent option.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        Refuse("option " + OptionInError(name) + " is not a whole number");
    }
    return std::stoull(text);
}

bool CTransportUrl::FlagOption(const std::string& name, bool fallback) const
{
    const auto found = options.find(name);
    if (found == options.end()) {
        return fallback;
    }
    // Only these spellings count, in lower case; an option present with an empty value is refused
    // too.
    if (found->second == "1" || found->second == "true") {
        return true;
    }
    if (found->second == "0" || found->second == "false") {
        return false;
    }
    Refuse("option " + OptionInError(name) + " is not 0 or 1");
}

} // namespace qel::messaging
