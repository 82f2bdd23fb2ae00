#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrolatch {

// Folds only A to Z: the names compared without case here (file extensions,
// the bootstrap volume's name, disk identifiers, HTTP header and host names)
// differ in ASCII letters.
inline char asciiLowercase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLowercased(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = asciiLowercase(c);
    return lower;
}

inline bool equalIgnoringASCIICase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t index = 0; index < a.size(); ++index)
        if (asciiLowercase(a[index]) != asciiLowercase(b[index]))
            return false;
    return true;
}

inline bool endsWithIgnoringASCIICase(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && equalIgnoringASCIICase(text.substr(text.size() - suffix.size()), suffix);
}

// Upper case as the system gives UUIDs: only a to z change.
inline std::string asciiUppercased(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

}
