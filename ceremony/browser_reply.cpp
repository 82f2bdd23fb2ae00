/*
 * Turns the body the proof page posts into a checked BrowserReply. readBrowserReply first refuses
 * input nested past the outside-JSON depth limit, which bounds ReplyReader's recursion, and then
 * lets ReplyReader validate the whole body in one pass. The reader checks every value against the
 * JSON grammar but keeps only the top-level "credentialID" (in an ordinary string) and "prfOutput"
 * (in a SecretBuffer), routing decoded characters through a StringTarget. Faults of shape are
 * thrown as PlatformErrors worded like a decoder's messages; after that come the ProofErrors for
 * bounds, credential, base64url and PRF length, in that order.
 */
#include "ceremony/browser_reply.h"

#include "ceremony/proof_page.h"
#include "common/errors.h"
#include "common/json_bounds.h"
#include "common/secret_buffer.h"
#include "common/utf8.h"
#include "crypto/base64url.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

namespace ferrolatch {

namespace {

// The reason is set between a fixed decoder-style prefix and a closing period, so callers pass a
// bare phrase.
PlatformError readCorrupt(const std::string& reason)
{
    return PlatformError("NSCocoaErrorDomain", 4864,
                         "The data couldn’t be read because it isn’t in the correct format: " + reason + ".");
}

// Thrown for a kept member that is absent or null, naming the key in quotes.
PlatformError missingValue(std::string_view key)
{
    return PlatformError("NSCocoaErrorDomain", 4865,
                         "The data couldn’t be read because it is missing: no value for key \"" + std::string(key)
                             + "\".");
}

// What a kept member held, judged from its first byte: Absent until the member is seen, Null for
// null, String, or Other for any other value.
enum class Found { Absent, Null, String, Other };

// Where the characters of a JSON string go: nowhere (a value nobody reads),
// an ordinary string (member names, the credential) or wiped storage.
struct StringTarget {
    // When both pointers are null, as in string({}), the characters are validated and dropped.
    std::string* text = nullptr;
    SecretBuffer* secret = nullptr;

    void append(std::span<const std::uint8_t> bytes) const
    {
        if (text)
            text->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (secret)
            secret->append(bytes);
    }
};

// A strict JSON reader (RFC 8259, as the usual decoder reads it: a leading
// byte-order mark is skipped and a NUL byte ends the input) that keeps only
// the two members of the reply's top-level object. Nesting is bounded before
// it runs, so its recursion is too.
class ReplyReader {
public:
    // Holds a view of the body, not a copy, so the body must outlive the reader.
    explicit ReplyReader(std::span<const std::uint8_t> text) : m_text(text) {}

    Found credentialFound = Found::Absent;
    std::string credentialID;
    Found prfFound = Found::Absent;
    SecretBuffer prfText;

    // Whether the whole input is one JSON value; objectAtTop says whether it
    // was an object.
    bool read(bool& objectAtTop)
    {
        // A UTF-8 byte-order mark is skipped before anything else, even before leading whitespace.
        if (m_text.size() >= 3 && m_text[0] == 0xEF && m_text[1] == 0xBB && m_text[2] == 0xBF)
            m_at = 3;
        skipSpace();
        // Recorded before parsing, because a failed parse leaves m_at anywhere; readBrowserReply
        // checks validity first and shape second.
        objectAtTop = peek() == '{';
        if (!value(true))
            return false;
        skipSpace();
        // Input may end at a NUL byte, so "{}" followed by a NUL and any bytes is accepted.
        return m_at == m_text.size() || m_text[m_at] == 0;
    }

private:
    // Returns -1 past the end so that no character comparison can match there.
    int peek() const { return m_at < m_text.size() ? m_text[m_at] : -1; }

    bool consume(char expected)
    {
        // The cast makes the ASCII character comparable with peek's 0–255 range.
        if (peek() != static_cast<unsigned char>(expected))
            return false;
        ++m_at;
        return true;
    }

    void skipSpace()
    {
        while (m_at < m_text.size()) {
            std::uint8_t c = m_text[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    bool value(bool topLevel = false)
    {
        // Anything that starts no other value falls through to number(), which also rejects end of
        // input and stray bytes because it needs a digit.
        switch (peek()) {
        case '{': return object(topLevel);
        case '[': return array();
        case '"': return string({});
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }

    // The length test comes first, so a truncated word such as "tru" at the end fails without
    // reading past the input.
    bool literal(std::string_view word)
    {
        if (m_text.size() - m_at < word.size()
            || std::string_view(reinterpret_cast<const char*>(m_text.data()) + m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    bool array()
    {
        // Steps over the '[' that value() saw; ']' is accepted only here or after a value, so a
        // trailing comma fails.
        ++m_at;
        skipSpace();
        if (consume(']'))
            return true;
        for (;;) {
            skipSpace();
            if (!value())
                return false;
            skipSpace();
            if (consume(']'))
                return true;
            if (!consume(','))
                return false;
        }
    }

    bool object(bool topLevel)
    {
        // Same layout as array(): an empty object, then name, colon and value pairs separated by
        // commas.
        ++m_at;
        skipSpace();
        if (consume('}'))
            return true;
        for (;;) {
            skipSpace();
            std::string name;
            if (peek() != '"' || !string({&name, nullptr}))
                return false;
            skipSpace();
            if (!consume(':'))
                return false;
            skipSpace();
            // Only the outermost object's members go through member(); nested objects read their
            // members as plain values.
            if (!(topLevel ? member(name) : value()))
                return false;
            skipSpace();
            if (consume('}'))
                return true;
            if (!consume(','))
                return false;
        }
    }

    // A top-level member: the two the reply needs are kept, the last one of
    // a name counting.
    bool member(const std::string& name)
    {
        // A member can be kept only at the top level, so one nested deeper is never used.
        bool credential = name == "credentialID";
        bool prf = name == "prfOutput";
        if (!credential && !prf)
            return value();
        // The first byte only picks Found; value() still parses the rest, so a bare 'n' that is
        // not "null" fails the whole read.
        Found found = peek() == '"' ? Found::String : peek() == 'n' ? Found::Null : Found::Other;
        bool read = true;
        if (credential) {
            // Cleared first so a repeated member replaces the earlier text instead of appending to
            // it.
            credentialID.clear();
            read = found == Found::String ? string({&credentialID, nullptr}) : value();
            credentialFound = found;
        } else {
            // Wiped rather than cleared, for the same replacement when "prfOutput" repeats.
            prfText.wipe();
            read = found == Found::String ? string({nullptr, &prfText}) : value();
            prfFound = found;
        }
        return read;
    }

    // Reads exactly four hex digits of either case; "00e9" gives 0xE9. m_at moves even on failure,
    // which then ends the whole read.
    std::optional<unsigned> hexQuad()
    {
        if (m_text.size() - m_at < 4)
            return std::nullopt;
        unsigned value = 0;
        for (int index = 0; index < 4; ++index) {
            std::uint8_t c = m_text[m_at++];
            unsigned digit = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'            ? c - 'a' + 10
                : c >= 'A' && c <= 'F'            ? c - 'A' + 10
                                                  : 16;
            if (digit == 16)
                return std::nullopt;
            value = value << 4 | digit;
        }
        return value;
    }

    // The code point of a \u escape (after its backslash and "u"), joining a
    // surrogate pair; a lone surrogate is invalid.
    std::optional<char32_t> escapedCodePoint()
    {
        std::optional<unsigned> unit = hexQuad();
        // A low surrogate may not come first.
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF))
            return std::nullopt;
        if (*unit < 0xD800 || *unit > 0xDBFF)
            return static_cast<char32_t>(*unit);
        if (!consume('\\') || !consume('u'))
            return std::nullopt;
        std::optional<unsigned> low = hexQuad();
        if (!low || *low < 0xDC00 || *low > 0xDFFF)
            return std::nullopt;
        return static_cast<char32_t>(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
    }

    // Encodes one code point in UTF-8 by range, 1 to 4 bytes; 0xE9 becomes C3 A9.
    static void appendUTF8(const StringTarget& target, char32_t point)
    {
        std::uint8_t bytes[4];
        std::size_t count = 0;
        if (point < 0x80) {
            bytes[count++] = static_cast<std::uint8_t>(point);
        } else if (point < 0x800) {
            bytes[count++] = static_cast<std::uint8_t>(0xC0 | point >> 6);
            bytes[count++] = static_cast<std::uint8_t>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            bytes[count++] = static_cast<std::uint8_t>(0xE0 | point >> 12);
            bytes[count++] = static_cast<std::uint8_t>(0x80 | (point >> 6 & 0x3F));
            bytes[count++] = static_cast<std::uint8_t>(0x80 | (point & 0x3F));
        } else {
            bytes[count++] = static_cast<std::uint8_t>(0xF0 | point >> 18);
            bytes[count++] = static_cast<std::uint8_t>(0x80 | (point >> 12 & 0x3F));
            bytes[count++] = static_cast<std::uint8_t>(0x80 | (point >> 6 & 0x3F));
            bytes[count++] = static_cast<std::uint8_t>(0x80 | (point & 0x3F));
        }
        target.append({bytes, count});
    }

    // Called with m_at on the opening quote; decoded characters go to target as they are read.
    bool string(const StringTarget& target)
    {
        ++m_at;
        while (m_at < m_text.size()) {
            std::uint8_t c = m_text[m_at];
            if (c == '"') {
                ++m_at;
                return true;
            }
            // Raw control bytes are not allowed inside a string; they must be escaped.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                // A backslash as the last byte leaves the string unterminated.
                if (++m_at == m_text.size())
                    return false;
                std::uint8_t escape = m_text[m_at++];
                // The two tables line up by index: 'n' sits at index 5 in both, giving a newline.
                constexpr std::string_view escapes = "\"\\/bfnrt";
                constexpr std::string_view meanings = "\"\\/\b\f\n\r\t";
                std::size_t known = escapes.find(static_cast<char>(escape));
                if (known != std::string_view::npos) {
                    std::uint8_t meaning = static_cast<std::uint8_t>(meanings[known]);
                    target.append({&meaning, 1});
                    continue;
                }
                if (escape != 'u')
                    return false;
                std::optional<char32_t> point = escapedCodePoint();
                if (!point)
                    return false;
                appendUTF8(target, *point);
                continue;
            }
            std::size_t start = m_at;
            // Unescaped bytes must form one valid UTF-8 code point; the bytes it steps over are
            // copied unchanged.
            if (!decodeUTF8CodePoint(m_text, m_at))
                return false;
            target.append(m_text.subspan(start, m_at - start));
        }
        // Input ran out before the closing quote.
        return false;
    }

    std::size_t digits()
    {
        std::size_t start = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at - start;
    }

    // The number grammar, and a value a double can hold: a decoder refuses a
    // number that overflows, and reads one that underflows as zero.
    bool number()
    {
        // Grammar: optional minus, integer digits with no leading zero, optional fraction with at
        // least one digit, optional exponent. "-0.5e+3" passes; "01", "1.", ".5" and "+1" fail.
        std::size_t start = m_at;
        consume('-');
        std::size_t integerStart = m_at;
        std::size_t integerDigits = digits();
        if (integerDigits == 0 || (integerDigits > 1 && m_text[integerStart] == '0'))
            return false;
        std::size_t fractionStart = m_at;
        if (consume('.') && digits() == 0)
            return false;
        std::size_t fractionEnd = m_at;
        if (consume('e') || consume('E')) {
            if (!consume('+'))
                consume('-');
            if (digits() == 0)
                return false;
        }
        const char* first = reinterpret_cast<const char*>(m_text.data()) + start;
        const char* last = reinterpret_cast<const char*>(m_text.data()) + m_at;
        double parsed = 0;
        // Only a range error matters and the parsed value is unused; an out-of-range number is
        // accepted unless overflows() says it is too large.
        if (std::from_chars(first, last, parsed).ec != std::errc::result_out_of_range)
            return true;
        return !overflows(integerStart, integerDigits, fractionStart, fractionEnd);
    }

    // For a number out of a double's range: whether it is too large rather
    // than too small, from the place of its first significant digit.
    bool overflows(std::size_t integerStart, std::size_t integerDigits, std::size_t fractionStart,
                   std::size_t fractionEnd) const
    {
        // magnitude is the power of ten of the first significant digit. "123e306" gives 2 + 306 =
        // 308 > 0, so it is refused.
        long magnitude = static_cast<long>(integerDigits) - 1;
        std::size_t at = integerStart;
        auto skipZeros = [&](std::size_t end) {
            while (at < end && m_text[at] == '0') {
                ++at;
                --magnitude;
            }
            return at < end;
        };
        if (!skipZeros(integerStart + integerDigits)) {
            at = fractionStart + 1;
            // A number with no nonzero digit cannot be out of range, so it is not an overflow.
            if (fractionStart == fractionEnd || !skipZeros(fractionEnd))
                return false;
            // For "0.000123e-320", three fraction zeros are skipped, giving magnitude -4; with
            // -320 the sum is -324, so the number is read as zero and accepted.
            magnitude = -1 - static_cast<long>(at - fractionStart - 1);
        }
        // Steps past the 'e'; with no exponent this lies beyond m_at and the exponent stays 0.
        std::size_t exponentAt = fractionEnd + 1;
        bool negative = exponentAt < m_at && m_text[exponentAt] == '-';
        if (exponentAt < m_at && (m_text[exponentAt] == '-' || m_text[exponentAt] == '+'))
            ++exponentAt;
        long exponent = 0;
        // Accumulation stops once the exponent reaches 100000, so the long cannot overflow on long
        // digit runs.
        for (; exponentAt < m_at && exponent < 100000; ++exponentAt)
            exponent = exponent * 10 + (m_text[exponentAt] - '0');
        return magnitude + (negative ? -exponent : exponent) > 0;
    }

    std::span<const std::uint8_t> m_text;
    std::size_t m_at = 0;
};

// Absent and null read as a missing key, and any other non-string as a type mismatch.
void requireString(Found found, std::string_view key)
{
    if (found == Found::Absent || found == Found::Null)
        throw missingValue(key);
    if (found != Found::String)
        throw readCorrupt("expected a string for key \"" + std::string(key) + "\" but found another type");
}

}

BrowserReply readBrowserReply(std::span<const std::uint8_t> body, const std::vector<std::string>& acceptedCredentials)
{
    // The body may be up to a megabyte from any local process: no nesting
    // deep enough to exhaust the stack.
    if (jsonNestsDeeperThan(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                            outsideJSONDepthLimit))
        throw readCorrupt("the given data was nested too deeply");
    ReplyReader reader(body);
    bool objectAtTop = false;
    // Syntax is checked before shape, so invalid JSON is never reported as "expected a
    // dictionary".
    if (!reader.read(objectAtTop))
        throw readCorrupt("the given data was not valid JSON");
    if (!objectAtTop)
        throw readCorrupt("expected a dictionary");
    requireString(reader.credentialFound, "credentialID");
    requireString(reader.prfFound, "prfOutput");

    // Bounds are checked before the credential comparison and any decoding.
    if (reader.credentialID.size() > browserReplyFieldBound || reader.prfText.size() > browserReplyFieldBound)
        throw ProofError("browser reply exceeded proof bounds");
    // An empty list accepts any credential.
    if (!acceptedCredentials.empty()
        && std::find(acceptedCredentials.begin(), acceptedCredentials.end(), reader.credentialID)
            == acceptedCredentials.end())
        throw ProofError("browser returned a different credential");
    // The identifier goes into a manifest and, later, into a page's script.
    if (!isBase64URLText(reader.credentialID))
        throw ProofError(malformedBase64URLMessage);
    // The PRF text goes from the wiped buffer straight into the decoded secret.
    std::optional<SecretBytes> prf = base64URLDecodeSecret(reader.prfText.bytes());
    if (!prf)
        throw ProofError(malformedBase64URLMessage);
    // Decoded size must be exactly prfOutputSize; a wrong length is reported with its byte count.
    if (prf->size() != prfOutputSize)
        throw ProofError("passkey PRF output was " + std::to_string(prf->size()) + " bytes, expected 32");
    return {std::move(reader.credentialID), std::move(*prf)};
}

}
