/*
 * Reads JSON by recursive descent over one view of the text. ParseDocument asks for a single
 * value; Value looks at the next character and calls String, Number or itself, each of which
 * leaves `at` just behind what it took. Since all of them share that position, an error thrown
 * from any depth can name its offset. Numbers are checked but kept as text, and strings come out
 * decoded to UTF-8.
 */
#include "jsonvalue.h"

#include "textconversion.h"

#include <stdexcept>

namespace qel::tools {

namespace {

class CJsonParser {
public:
    explicit CJsonParser(std::string_view text) : text(text) {}

    CJsonValue ParseDocument()
    {
        CJsonValue value = Value(0);
        Space();
        // Also catches what a shorter match leaves over: in 01 the number ends after the 0, and in
        // truest the word ends after true.
        if (at != text.size()) {
            Fail("text after the value");
        }
        return value;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const
    {
        throw std::invalid_argument("JSON at offset " + std::to_string(at) + ": " + what);
    }

    void Space()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
            ++at;
        }
    }

    // Moves on only when the whole word matches, so callers can try one alternative after another.
    // At the end of the text the substring is empty and nothing matches.
    bool Take(std::string_view word)
    {
        if (text.substr(at, word.size()) == word) {
            at += word.size();
            return true;
        }
        return false;
    }

    CJsonValue Value(int depth)
    {
        // Bounds the recursion, so that a long run of brackets cannot use up the stack. The
        // outermost value has depth 0: 65 arrays inside each other pass if the innermost is empty,
        // but a value inside it would have depth 65 and is refused.
        if (depth > 64) {
            Fail("nested too deep");
        }
        Space();
        if (at >= text.size()) {
            Fail("a value is missing");
        }
        CJsonValue value;
        const char c = text[at];
        if (c == '{') {
            value.kind = CJsonValue::Kind::object;
            ++at;
            Space();
            if (Take("}")) {
                return value;
            }
            do {
                // After a comma another member must follow, so {"a":1,} fails here for want of a
                // name.
                Space();
                if (at >= text.size() || text[at] != '"') {
                    Fail("a member name is missing");
                }
                std::string name = String();
                if (value.Has(name)) {
                    Fail("the member " + name + " twice");
                }
                Space();
                if (!Take(":")) {
                    Fail("':' is missing");
                }
                value.members.emplace_back(std::move(name), Value(depth + 1));
                Space();
            } while (Take(","));
            if (!Take("}")) {
                Fail("'}' is missing");
            }
        } else if (c == '[') {
            value.kind = CJsonValue::Kind::array;
            ++at;
            Space();
            if (Take("]")) {
                return value;
            }
            do {
                // An array with a comma before its bracket, as in [1,], fails in here: the bracket
                // reaches Number, which finds no digit.
                value.items.push_back(Value(depth + 1));
                Space();
            } while (Take(","));
            if (!Take("]")) {
                Fail("']' is missing");
            }
        } else if (c == '"') {
            value.kind = CJsonValue::Kind::string;
            value.text = String();
        } else if (Take("true")) {
            value.kind = CJsonValue::Kind::boolean;
            value.boolean = true;
        } else if (Take("false")) {
            value.kind = CJsonValue::Kind::boolean;
        } else if (Take("null")) {
            value.kind = CJsonValue::Kind::null;
        } else {
            // Whatever starts no other kind is tried as a number, so a stray word is refused there
            // as "not a value".
            value.kind = CJsonValue::Kind::number;
            value.text = Number();
        }
        return value;
    }

    std::string Number()
    {
        const std::size_t start = at;
        // Moves past the digits and returns how many there were, so each check for zero below also
        // does the reading.
        const auto digits = [&] {
            const std::size_t from = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                ++at;
            }
            return at - from;
        };
        Take("-");
        // A leading zero stands alone; a digit after it is left for the caller to refuse.
        if (Take("0")) {
            // no more digits before the fraction
        } else if (digits() == 0) {
            Fail("not a value");
        }
        if (Take(".") && digits() == 0) {
            Fail("a fraction without digits");
        }
        if (Take("e") || Take("E")) {
            if (!Take("+")) {
                Take("-");
            }
            if (digits() == 0) {
                Fail("an exponent without digits");
            }
        }
        // The text as written keeps 1.10 apart from 1.1 and loses no digits to a floating-point
        // type.
        return std::string(text.substr(start, at - start));
    }

    // Expects `at` just behind the u. Each digit shifts in four bits: 00E9 gives 0, 0, 0xE and
    // then 0xE9.
    unsigned Hex4()
    {
        if (at + 4 > text.size()) {
            Fail("a \\u escape cut short");
        }
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[at++];
            unit <<= 4;
            if (c >= '0' && c <= '9') {
                unit |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                unit |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                unit |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                Fail("a \\u escape that is not hexadecimal");
            }
        }
        return unit;
    }

    // The character a one-letter escape stands for.
    char Unescaped(char escape) const
    {
        switch (escape) {
        case '"':
        case '\\':
        case '/':
            return escape;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            Fail(std::string("the escape \\") + escape);
        }
    }

    // The string at `at`, its escapes decoded, as UTF-8.
    std::string String()
    {
        // The caller has already seen the quote at `at`; it is skipped unchecked.
        ++at; // the opening quote
        std::string decoded;
        while (true) {
            if (at >= text.size()) {
                Fail("a string without its closing quote");
            }
            const auto byte = static_cast<unsigned char>(text[at]);
            if (byte == '"') {
                ++at;
                return decoded;
            }
            if (byte < 0x20) {
                Fail("a control character in a string");
            }
            if (byte != '\\') {
                // A whole character is decoded to prove it valid and then copied as its original
                // bytes; the code point itself is not needed.
                const auto* const start = reinterpret_cast<const unsigned char*>(text.data()) + at;
                const auto* cursor = start;
                char32_t codePoint = 0;
                if (!platform::DecodeUtf8(cursor, reinterpret_cast<const unsigned char*>(text.data()) + text.size(),
                                          codePoint)) {
                    Fail("not UTF-8");
                }
                const auto length = static_cast<std::size_t>(cursor - start);
                decoded += text.substr(at, length);
                at += length;
                continue;
            }
            ++at;
            if (at >= text.size()) {
                Fail("an escape cut short");
            }
            const char escape = text[at++];
            if (escape != 'u') {
                decoded += Unescaped(escape);
                continue;
            }
            std::u16string units(1, static_cast<char16_t>(Hex4()));
            if (units[0] >= 0xDC00 && units[0] <= 0xDFFF) {
                Fail("a low surrogate without its high one");
            }
            if (units[0] >= 0xD800 && units[0] <= 0xDBFF) {
                if (!Take("\\u")) {
                    Fail("a high surrogate without its low one");
                }
                units += static_cast<char16_t>(Hex4());
                if (units[1] < 0xDC00 || units[1] > 0xDFFF) {
                    Fail("a high surrogate without its low one");
                }
            }
            decoded += platform::Utf16ToUtf8(units);
        }
    }

    // Not a copy: the caller's text has to outlive the parser.
    std::string_view text;
    // Never beyond text.size(), which the substr calls rely on, as they throw past the end.
    std::size_t at = 0;
};

} // namespace

bool CJsonValue::Has(const std::string& name) const
{
    for (const auto& member : members) {
        if (member.first == name) {
            return true;
        }
    }
    return false;
}

const CJsonValue& CJsonValue::operator[](const std::string& name) const
{
    for (const auto& member : members) {
        if (member.first == name) {
            return member.second;
        }
    }
    throw std::out_of_range("no member " + name);
}

// The result owns its strings, so the text may go once this returns.
CJsonValue ParseJson(std::string_view text) { return CJsonParser(text).ParseDocument(); }

} // namespace qel::tools
