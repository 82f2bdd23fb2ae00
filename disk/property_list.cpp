/*
 * Turns the XML property lists printed by the system tools into PlistValue trees, and provides
 * typed lookups into their dictionaries. Input is size-checked and screened by
 * isSafePropertyListXML before libplist parses it. walkPropertyList then visits the parsed nodes
 * and calls ValueReader to build each value. The lookup helpers give null or an empty optional
 * when a key is missing or holds another type, and each caller decides whether that is an error.
 */
#include "disk/property_list.h"

#include "common/property_list_guard.h"
#include "common/property_list_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace ferrolatch {

namespace {

// Deeper nesting than any tool output is refused instead of risking the stack.
constexpr int deepestNesting = 128;

// Releases the buffer libplist returns for data nodes with std::free, even when building the value
// throws.
struct OwnedText {
    char* text = nullptr;
    ~OwnedText() { std::free(text); }
};

struct ValueReader {
    using Value = PlistValue;
    using Dictionary = PlistValue::Dictionary;
    static constexpr bool walksArrays = true;

    Value string(std::string text) { return PlistValue(std::move(text)); }
    Value array(std::vector<Value> items) { return PlistValue(std::move(items)); }
    Value dictionary(Dictionary entries) { return PlistValue(std::move(entries)); }
    // Node types not listed here throw, so the whole parse fails instead of silently dropping a
    // value.
    Value leaf(plist_t node)
    {
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return PlistValue(flag != 0);
        }
        case PLIST_UINT: {
            // Negative integers come back in two's complement.
            std::uint64_t number = 0;
            plist_get_uint_val(node, &number);
            // The cast keeps the bit pattern, so a stored value above INT64_MAX reads as negative.
            return PlistValue(static_cast<std::int64_t>(number));
        }
        case PLIST_UID: {
            std::uint64_t number = 0;
            plist_get_uid_val(node, &number);
            return PlistValue(static_cast<std::int64_t>(number));
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(node, &number);
            return PlistValue(number);
        }
        case PLIST_KEY:
            return PlistValue(propertyListString(node));
        case PLIST_DATA: {
            OwnedText data;
            std::uint64_t length = 0;
            plist_get_data_val(node, &data.text, &length);
            // A null buffer gives empty data. The explicit length keeps any bytes after an
            // embedded zero.
            return PlistValue(PlistValue::Data {std::string(data.text ? data.text : "", data.text ? length : 0)});
        }
        case PLIST_DATE: {
            std::int32_t seconds = 0;
            std::int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            // 5 seconds and 250000 microseconds combine into 5.25.
            return PlistValue(PlistValue::Date {seconds + microseconds / 1e6});
        }
        default:
            throw unreadablePropertyList();
        }
    }
};

}

// Empty input, and input too long for a 32-bit length, are refused before the screen. A failed
// parse leaves the root null and throws the same error, so callers see one error for every
// unreadable input. One depth limit bounds both the screen and the walk.
PlistValue parsePropertyList(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw unreadablePropertyList();
    auto length = static_cast<std::uint32_t>(bytes.size());
    // The tools print XML with "-plist"; nothing else is let near the parser.
    if (!isSafePropertyListXML(bytes, deepestNesting))
        throw unreadablePropertyList();
    plist_t parsed = nullptr;
    plist_from_xml(bytes.data(), length, &parsed);
    OwnedPropertyList root(parsed);
    if (!root)
        throw unreadablePropertyList();
    ValueReader reader;
    return walkPropertyList(root.get(), reader, deepestNesting);
}

const std::string* plistString(const PlistValue::Dictionary& dictionary, std::string_view key)
{
    auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.string();
}

std::optional<bool> plistBoolean(const PlistValue::Dictionary& dictionary, std::string_view key)
{
    auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->second.boolean())
        return std::nullopt;
    return *found->second.boolean();
}

const PlistValue::Array* plistArray(const PlistValue::Dictionary& dictionary, std::string_view key)
{
    auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.array();
}

// Integers are returned as stored. Reals are truncated toward zero, NaN gives nothing, and values
// at or beyond the int64 ends are clamped: 1e19 gives INT64_MAX, and -2.7 gives -2.
std::optional<std::int64_t> plistNumber(const PlistValue::Dictionary& dictionary, std::string_view key)
{
    auto found = dictionary.find(key);
    if (found == dictionary.end())
        return std::nullopt;
    if (const std::int64_t* integer = found->second.integer())
        return *integer;
    if (const double* real = found->second.real()) {
        if (std::isnan(*real))
            return std::nullopt;
        // Clamp before converting: a double outside the range has no int64 value.
        if (*real >= 9223372036854775807.0)
            return std::numeric_limits<std::int64_t>::max();
        if (*real <= -9223372036854775808.0)
            return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

// All or nothing: a single non-dictionary element empties the whole result. The pointers refer
// into the array and live only as long as it does.
std::optional<std::vector<const PlistValue::Dictionary*>> dictionariesOf(const PlistValue::Array& array)
{
    std::vector<const PlistValue::Dictionary*> dictionaries;
    dictionaries.reserve(array.size());
    for (const PlistValue& element : array) {
        if (!element.dictionary())
            return std::nullopt;
        dictionaries.push_back(element.dictionary());
    }
    return dictionaries;
}

}
