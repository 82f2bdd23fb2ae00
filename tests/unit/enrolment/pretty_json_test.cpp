/*
 * Tests encodePrettyJSON against one fixed layout. Keys are sorted, nesting is indented two
 * spaces, and each key and value are separated by " : ". An empty container opens and closes
 * around a blank line, and a whole-number double is written with no fraction. It also checks which
 * characters get escaped, and that invalid UTF-8, non-finite numbers and binary values are refused
 * with a platform error.
 */
#include "enrolment/pretty_json.h"

#include "tests/support/expectations.h"

#include <cmath>

using namespace ferrolatch;
using namespace ferrolatch::testing;
using nlohmann::json;

TEST(PrettyJSON, WritesNestedValuesInTheMacLayout)
{
    // The keys are given out of order to show that output is sorted. "big" is the largest unsigned
    // 64-bit value, which must come out with every digit.
    json value = {
        {"zeta", json::array({1, "a/b", json {{"k", true}}, json::array({2})})},
        {"alpha", nullptr},
        {"emptyObject", json::object()},
        {"emptyArray", json::array()},
        {"\xC3\xA9t\xC3\xA9", "gr\xC3\xBC\xC3\x9F"},
        {"count", -5},
        {"big", 18446744073709551615ull},
        {"half", 1.5},
        {"whole", 2.0},
    };
    // Keys come out sorted by their bytes, so the multibyte UTF-8 key lands after "zeta". The "/"
    // inside "a/b" is left unescaped.
    const std::string expected = "{\n"
                                 "  \"alpha\" : null,\n"
                                 "  \"big\" : 18446744073709551615,\n"
                                 "  \"count\" : -5,\n"
                                 "  \"emptyArray\" : [\n"
                                 "\n"
                                 "  ],\n"
                                 "  \"emptyObject\" : {\n"
                                 "\n"
                                 "  },\n"
                                 "  \"half\" : 1.5,\n"
                                 "  \"whole\" : 2,\n"
                                 "  \"zeta\" : [\n"
                                 "    1,\n"
                                 "    \"a/b\",\n"
                                 "    {\n"
                                 "      \"k\" : true\n"
                                 "    },\n"
                                 "    [\n"
                                 "      2\n"
                                 "    ]\n"
                                 "  ],\n"
                                 "  \"\xC3\xA9t\xC3\xA9\" : \"gr\xC3\xBC\xC3\x9F\"\n"
                                 "}";
    EXPECT_EQ(encodePrettyJSON(value), expected);
}

TEST(PrettyJSON, EscapesOnlyWhatJSONRequires)
{
    json value = std::string("q\"b\\n\nt\tr\rf\fb\b\x01\x1f\x7f/");
    EXPECT_EQ(encodePrettyJSON(value), "\"q\\\"b\\\\n\\nt\\tr\\rf\\fb\\b\\u0001\\u001f\x7f/\"");
    // An empty array at the top level still gets its blank line between the brackets.
    EXPECT_EQ(encodePrettyJSON(json::array()), "[\n\n]");
    EXPECT_EQ(encodePrettyJSON(json(false)), "false");
}

TEST(PrettyJSON, RefusesWhatHasNoJSONForm)
{
    // Every value here must fail with the same error domain and code: broken UTF-8 in a string or
    // nested in an object, a non-finite number, or a binary value.
    const json invalid[] = {
        json(std::string("\xC3")),         // truncated sequence
        json(std::string("\xC0\xAF")),     // overlong "/"
        json(std::string("\xED\xA0\x80")), // a surrogate
        json {{"ok", std::string("\xFF")}},
        json(std::nan("")),
        json(INFINITY),
        json::binary({1, 2}),
    };
    for (const auto& value : invalid)
        expectPlatformError([&] { encodePrettyJSON(value); }, "NSCocoaErrorDomain", 4866);
    // A valid four-byte UTF-8 sequence is written through unescaped, so refusal depends on
    // validity and not on byte length.
    EXPECT_EQ(encodePrettyJSON(json(std::string("\xF0\x9F\x94\x92"))), "\"\xF0\x9F\x94\x92\"");
}
