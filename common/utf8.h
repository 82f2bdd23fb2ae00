#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ferrolatch {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
// Decodes the code point at `at` and moves past it, or gives nothing (and
// leaves `at`) for a malformed sequence.
std::optional<char32_t> decodeUTF8CodePoint(std::span<const std::uint8_t> bytes, std::size_t& at);

bool isValidUTF8(std::string_view text);

// Checks UTF-8 that arrives in pieces, with a sequence possibly split between
// two of them, keeping nothing but that split sequence.
class UTF8Validator {
public:
    // False once the bytes so far cannot begin UTF-8 text.
    bool feed(std::span<const std::uint8_t> bytes);
    // Whether all the bytes fed were UTF-8 text, ending with a whole sequence.
    bool finish() const { return m_valid && m_count == 0; }

private:
    std::uint8_t m_pending[4] {};
    std::size_t m_count = 0;
    bool m_valid = true;
};

}
