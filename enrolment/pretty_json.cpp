/*
 * Writes JSON text by hand in the Mac serializer's pretty-printed form. writeValue recurses
 * through containers and passes an indentation depth; strings go through writeString, which
 * validates UTF-8 and escapes, and numbers go through writeNumber. Any value the Mac could not
 * write throws invalidValue, so encoding stops without returning partial text.
 */
#include "enrolment/pretty_json.h"

#include "common/errors.h"
#include "common/hex.h"
#include "common/utf8.h"

#include <cmath>
#include <cstdint>
#include <string_view>

namespace ferrolatch {

namespace {

// How the Mac reports a value its JSON writer cannot represent.
PlatformError invalidValue(const std::string& reason)
{
    return PlatformError("NSCocoaErrorDomain", 4866,
                         "The data couldn’t be written because it isn’t in the correct format: " + reason + ".");
}

void writeString(std::string& out, std::string_view text)
{
    // UTF-8 is checked first, so bytes of 0x80 and above can be copied through unchanged below.
    if (!isValidUTF8(text))
        throw invalidValue("a string is not valid UTF-8");
    out += '"';
    for (char c : text) {
        switch (c) {
        // The forward slash is not escaped, which matches the unescaped-slashes form.
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out.append(hexDigitsOf(static_cast<std::uint8_t>(c)).data(), 2);
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void writeNumber(std::string& out, const nlohmann::json& value)
{
    // Integers print through the library exactly as stored.
    if (value.is_number_integer() || value.is_number_unsigned()) {
        out += value.dump();
        return;
    }
    double number = value.get<double>();
    if (!std::isfinite(number))
        throw invalidValue("a number is not finite");
    // Whole numbers print without a fraction, as the Mac prints them.
    constexpr double exactLimit = 9007199254740992.0; // 2^53
    // Up to 2^53 every integer is exact in a double, so the cast to int64 loses nothing: 3.0
    // prints as "3", and -0.0 prints as "0". Values such as 2.5 or 1e20 fall through to the
    // library's own form.
    if (number == std::floor(number) && std::fabs(number) <= exactLimit) {
        out += std::to_string(static_cast<std::int64_t>(number));
        return;
    }
    out += value.dump();
}

void writeIndent(std::string& out, std::size_t depth)
{
    out.append(depth * 2, ' ');
}

void writeValue(std::string& out, const nlohmann::json& value, std::size_t depth)
{
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        // The newline is written even when the object is empty, and the closing newline below adds
        // another, which gives "{\n\n}".
        out += "{\n";
        bool first = true;
        // nlohmann::json's default object type is std::map, so members come out in sorted key
        // order.
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ",\n";
            first = false;
            writeIndent(out, depth + 1);
            writeString(out, key);
            // A space on both sides of the colon, as the Mac writes it.
            out += " : ";
            writeValue(out, member, depth + 1);
        }
        out += '\n';
        writeIndent(out, depth);
        out += '}';
        break;
    }
    case nlohmann::json::value_t::array: {
        out += "[\n";
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ",\n";
            first = false;
            writeIndent(out, depth + 1);
            writeValue(out, element, depth + 1);
        }
        // Each element sits one level deeper than its brackets; the closing bracket goes back to
        // the container's own depth.
        out += '\n';
        writeIndent(out, depth);
        out += ']';
        break;
    }
    case nlohmann::json::value_t::string:
        writeString(out, value.get_ref<const std::string&>());
        break;
    case nlohmann::json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case nlohmann::json::value_t::null:
        out += "null";
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        writeNumber(out, value);
        break;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        throw invalidValue("binary data has no JSON form");
    }
}

}

std::string encodePrettyJSON(const nlohmann::json& value)
{
    std::string out;
    writeValue(out, value, 0);
    return out;
}

}
