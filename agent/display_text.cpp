/*
 * Walks the text one code point at a time and re-encodes what it keeps as UTF-8, stopping at the
 * character limit. Along the way it drops directional formatting, turns tabs and newlines into
 * spaces, and turns other controls and malformed bytes into U+FFFD.
 */
#include "agent/display_text.h"

#include "common/utf8.h"

#include <cstdint>
#include <optional>
#include <span>

namespace ferrolatch {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Covers the C0 controls, DEL, the C1 range, and the line and paragraph separators that would
// break the text onto a new line.
bool isControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// The marks and embeddings that turn the direction of the text after them.
bool isDirectionalFormatting(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Encodes by range; for example, U+00E9 becomes 0xC3 0xA9, and U+2026 takes three bytes.
void appendUTF8(std::string& text, char32_t c)
{
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}

std::string displaySafeText(std::string_view text, std::size_t longest)
{
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string shown;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        std::optional<char32_t> decoded = decodeUTF8CodePoint(bytes, at);
        // The loop itself moves at only past a byte that does not decode, and that byte then
        // stands for U+FFFD; a decoded code point must already have advanced at.
        if (!decoded)
            ++at;
        char32_t c = decoded.value_or(replacement);
        // Dropped marks do not count toward longest.
        if (isDirectionalFormatting(c))
            continue;
        // The ellipsis appears only when another kept character follows. With longest 3, "abcd"
        // gives "abc…" and "abc" stays "abc"; a longest of 0 turns any non-empty text into a lone
        // ellipsis.
        if (characters == longest) {
            appendUTF8(shown, 0x2026);
            break;
        }
        appendUTF8(shown, c == '\t' || c == '\n' ? char32_t {' '} : isControl(c) ? replacement : c);
        ++characters;
    }
    return shown;
}

void logMenuBarTaskFailure(Log& log, const std::exception& failure)
{
    log.write(formatLogLine("Ferrolatch could not finish a menu-bar task: %@", {displaySafeText(failure.what())}));
}

}
