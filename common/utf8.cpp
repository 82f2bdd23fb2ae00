/*
 * Checks that bytes are well-formed UTF-8, both whole strings and streams fed in pieces. Both
 * paths skip ASCII runs with pastASCII and decode each multibyte sequence with
 * decodeUTF8CodePoint. That decoder rejects overlong forms, surrogates and values past U+10FFFF.
 * UTF8Validator keeps a sequence cut off at the end of a piece in m_pending until the next feed,
 * and once invalid it stays invalid.
 */
#include "common/utf8.h"

#include <algorithm>
#include <cstring>

namespace ferrolatch {

std::optional<char32_t> decodeUTF8CodePoint(std::span<const std::uint8_t> bytes, std::size_t& at)
{
    // The caller must pass at < bytes.size(). at moves only on success, past the whole sequence.
    std::uint8_t lead = bytes[at];
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (bytes.size() - at < length)
        return std::nullopt;
    for (std::size_t index = 1; index < length; ++index) {
        std::uint8_t next = bytes[at + index];
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (next & 0x3Fu);
    }
    // minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Leads F5 to F7 pass the mask
    // but decode above 0x10FFFF. F4 90 80 80 gives 0x110000 and is refused too.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    at += length;
    return value;
}

namespace {

// Past the ASCII bytes from at, eight at a time where it can: most text
// checked here (receipts, headers, paths) is all ASCII.
std::size_t pastASCII(std::span<const std::uint8_t> bytes, std::size_t at)
{
    for (; bytes.size() - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, 8);
        // Any byte with its high bit set stops the word scan, and the byte loop below then stops
        // on it.
        if (word & 0x8080808080808080u)
            break;
    }
    while (at < bytes.size() && bytes[at] < 0x80)
        ++at;
    return at;
}

}

bool isValidUTF8(std::string_view text)
{
    std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (std::size_t at = pastASCII(bytes, 0); at < bytes.size(); at = pastASCII(bytes, at)) {
        if (!decodeUTF8CodePoint(bytes, at))
            return false;
    }
    return true;
}

namespace {

// The length a lead byte announces; 0 for a byte no sequence begins with.
std::size_t sequenceLength(std::uint8_t lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

}

bool UTF8Validator::feed(std::span<const std::uint8_t> bytes)
{
    std::size_t at = 0;
    // First complete the sequence the last piece ended in.
    while (m_valid && m_count > 0 && at < bytes.size()) {
        m_pending[m_count++] = bytes[at++];
        // The stored lead always announced a length above 1, so the sequence is decoded once it
        // reaches that length. Its continuation bytes are checked only then.
        if (m_count == sequenceLength(m_pending[0])) {
            std::size_t decoded = 0;
            m_valid = decodeUTF8CodePoint({m_pending, m_count}, decoded).has_value();
            m_count = 0;
        }
    }
    while (m_valid && (at = pastASCII(bytes, at)) < bytes.size()) {
        std::size_t length = sequenceLength(bytes[at]);
        if (length == 0)
            return m_valid = false;
        // A sequence cut off at the end of this piece is saved for the next call and is not
        // treated as an error.
        if (bytes.size() - at < length) {
            std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), m_pending);
            m_count = bytes.size() - at;
            break;
        }
        m_valid = decodeUTF8CodePoint(bytes, at).has_value();
    }
    return m_valid;
}

}
