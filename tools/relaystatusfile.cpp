/*
 * Reads back the status file that RelayStatusJson describes and prints it as one line for a
 * person. ReadRelayStatusFile loads a bounded amount of text, CFlatReader turns it into a map by
 * member name, and Count and Text move the values into a CRelayState. Counts are required, while
 * texts may be missing. A file that does not exist is an ordinary answer, an empty optional; any
 * other failure is thrown with the path in its message.
 */
#include "relaystatusfile.h"

#include "printabletext.h"
#include "spoolfolder.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace qel::tools {

namespace {

// The largest status file read: a relay's is a few hundred bytes.
constexpr std::size_t maxStatusSize = 1 << 16;

// `text` holds a string with its escapes resolved, or the digits of a number as written.
// Converting is left to the user of the value, so a count keeps all its 64 bits and never passes
// through a double.
struct CFlatValue {
    enum class CKind { null, boolean, number, string } kind = CKind::null;
    bool boolean = false;
    std::string text;
};

// Reads a JSON object whose members are strings, numbers, booleans or null.
class CFlatReader {
public:
    // Keeps a reference, so the text must outlive the reader.
    explicit CFlatReader(const std::string& text) : text(text) {}

    // Reads from the start of the text to its end, so it can be called once per reader. When a
    // name comes twice, the last value wins.
    std::map<std::string, CFlatValue> Object()
    {
        std::map<std::string, CFlatValue> members;
        Expect('{');
        if (Peek() == '}') {
            ++at;
        } else {
            while (true) {
                std::string name = String();
                Expect(':');
                members[name] = Value();
                if (Peek() == ',') {
                    // A name must follow, so a comma before the closing brace fails in String.
                    ++at;
                    continue;
                }
                Expect('}');
                break;
            }
        }
        // Only white space may come after the closing brace.
        if (Peek() != '\0') {
            Fail();
        }
        return members;
    }

private:
    [[noreturn]] void Fail() { throw std::runtime_error("not valid JSON at byte " + std::to_string(at)); }

    // Skips white space and leaves `at` on the character returned, without taking it. The end of
    // the text shows as '\0', which no caller accepts as the start of a token.
    char Peek()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) {
            ++at;
        }
        return at < text.size() ? text[at] : '\0';
    }

    void Expect(char wanted)
    {
        if (Peek() != wanted) {
            Fail();
        }
        ++at;
    }

    // Moves on only when the word matches, so words can be tried one after another. It skips no
    // white space: Value has called Peek before, and inside a string none may be skipped. It does
    // not look at what follows either, so "truex" fails only at the next Expect.
    bool Word(const char* word)
    {
        const std::size_t length = std::strlen(word);
        if (text.compare(at, length, word) != 0) {
            return false;
        }
        at += length;
        return true;
    }

    unsigned Hex4()
    {
        // Checked once here, so that the loop can read its four characters without looking for the
        // end.
        if (at + 4 > text.size()) {
            Fail();
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[at++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                Fail();
            }
        }
        return value;
    }

    // Takes the shortest form for the code: 0x20AC gives the three bytes E2 82 AC. No surrogate
    // comes here, since String has replaced those left alone with U+FFFD.
    static void AppendUtf8(std::string& out, std::uint32_t code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // White space is skipped only before the opening quote. After it each byte is copied
    // unchecked, control characters and broken UTF-8 included, so the result needs PrintableText
    // before it is shown.
    std::string String()
    {
        Expect('"');
        std::string out;
        while (true) {
            if (at >= text.size()) {
                Fail();
            }
            const char c = text[at++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= text.size()) {
                Fail();
            }
            const char escaped = text[at++];
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
                out += escaped;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t code = Hex4();
                if (code >= 0xD800 && code < 0xDC00 && Word("\\u")) {
                    const std::uint32_t low = Hex4();
                    code = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
                } else if (code >= 0xD800 && code < 0xE000) {
                    code = 0xFFFD;
                }
                AppendUtf8(out, code);
                break;
            }
            default:
                Fail();
            }
        }
    }

    CFlatValue Value()
    {
        CFlatValue value;
        const char c = Peek();
        if (c == '"') {
            value.kind = CFlatValue::CKind::string;
            value.text = String();
        } else if (Word("true")) {
            value.kind = CFlatValue::CKind::boolean;
            value.boolean = true;
        } else if (Word("false")) {
            value.kind = CFlatValue::CKind::boolean;
        } else if (Word("null")) {
            value.kind = CFlatValue::CKind::null;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            value.kind = CFlatValue::CKind::number;
            // Takes the sign or the first digit, then digits only, so `text` is never empty. Of
            // "1.5" only the 1 is taken, and the point then fails in Object. A lone "-" passes
            // here, but Count and the reading of the age both turn away what starts with a minus.
            const std::size_t start = at++;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                ++at;
            }
            value.text = text.substr(start, at - start);
        } else {
            Fail();
        }
        return value;
    }

    const std::string& text;
    std::size_t at = 0;
};

// The minus is refused here because std::stoull would take "-1" and wrap it to a huge count. A
// number beyond 64 bits makes it throw, which ReadRelayStatusFile reports like any other bad
// content.
std::uint64_t Count(const std::map<std::string, CFlatValue>& members, const char* name)
{
    const auto found = members.find(name);
    if (found == members.end() || found->second.kind != CFlatValue::CKind::number || found->second.text[0] == '-') {
        throw std::runtime_error(std::string("it has no count \"") + name + "\"");
    }
    return std::stoull(found->second.text);
}

// Missing, null and any other kind all give an empty text, so the null written for an empty
// lastError reads back as empty.
std::string Text(const std::map<std::string, CFlatValue>& members, const char* name)
{
    const auto found = members.find(name);
    return found != members.end() && found->second.kind == CFlatValue::CKind::string ? found->second.text
                                                                                     : std::string();
}

} // namespace

// Names a file beside the spool, not in it: /a/b/spool gives /a/b/relay-status.json. A spool
// directly under the root, or a path without a slash, gives an empty string.
std::string DefaultRelayStatusFile()
{
    const std::string spool = DefaultSpoolFolder();
    const std::size_t slash = spool.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : spool.substr(0, slash) + "/relay-status.json";
}

std::optional<CRelayState> ReadRelayStatusFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw std::runtime_error("cannot read the relay's status " + path + ": " + std::strerror(errno));
    }
    std::string text;
    // One byte more than allowed, so that a file too large shows itself without being read whole:
    // 65536 bytes still pass, and 65537 read mean too many. A shorter file ends the read early,
    // and gcount tells how much came.
    text.resize(maxStatusSize + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    try {
        if (text.size() > maxStatusSize) {
            throw std::runtime_error("it is larger than a relay's status");
        }
        const std::map<std::string, CFlatValue> members = CFlatReader(text).Object();
        CRelayState state;
        state.spool = Text(members, "spool");
        state.target = Text(members, "target");
        const auto running = members.find("running");
        // A member that is missing or not a boolean counts as not running, since `boolean` is
        // false for every other kind.
        state.running = running != members.end() && running->second.boolean;
        state.updated = static_cast<std::time_t>(Count(members, "updated"));
        state.relayed = Count(members, "relayed");
        state.waiting = Count(members, "waiting");
        state.inFlight = Count(members, "inFlight");
        state.claimed = Count(members, "claimed");
        state.failed = Count(members, "failed");
        state.setAside = Count(members, "setAside");
        const std::string target = Text(members, "targetState");
        // A missing or unfamiliar word becomes unknown and does not fail the reading.
        state.targetState = target == "up"     ? CTargetState::up
                            : target == "down" ? CTargetState::down
                                               : CTargetState::unknown;
        state.lastError = Text(members, "lastError");
        const auto age = members.find("oldestWaitingAgeSeconds");
        if (age != members.end() && age->second.kind == CFlatValue::CKind::number && age->second.text[0] != '-') {
            // The file holds an age, so the time is worked out from `updated`, which must be read
            // before: 1000 and an age of 60 give 940. Null leaves oldestWaiting empty.
            state.oldestWaiting = state.updated - static_cast<std::time_t>(std::stoll(age->second.text));
        }
        return state;
    } catch (const std::exception& problem) {
        // Bad JSON, a missing count and a number out of range all end here, so the caller gets one
        // kind of error that names the file.
        throw std::runtime_error(path + " is not a relay's status: " + problem.what());
    }
}

// The age of the oldest message is the one at the time of writing; only "written N s ago" depends
// on `now`. A `now` before `updated` shows 0. The texts come from a file, so they are escaped
// again before printing.
void WriteRelayStatusLine(std::ostream& out, const CRelayState& state, std::time_t now)
{
    const long long ago = static_cast<long long>(now - state.updated);
    out << "relay: " << PrintableText(RelayStatusLine(state));
    if (state.oldestWaiting && state.waiting > 0) {
        out << "; oldest waiting " << static_cast<long long>(state.updated - *state.oldestWaiting) << " s";
    }
    if (!state.lastError.empty() && state.targetState != CTargetState::down) {
        out << "; last error: " << PrintableText(state.lastError);
    }
    out << "; written " << (ago < 0 ? 0 : ago) << " s ago" << (state.running ? "" : " (the relay stopped)") << "\n";
}

} // namespace qel::tools
