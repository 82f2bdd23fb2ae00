// The posted reply as the server reads it: JSON as any decoder reads it, the
// two members it needs, and the checks whose reasons the page is told.
#include "ceremony/browser_reply.h"

#include "common/errors.h"
#include "crypto/base64url.h"

#include <gtest/gtest.h>

using namespace ferrolatch;

namespace {

const std::string credential = "Q3JlZGVudGlhbC0x";
const std::string prfText = base64URLEncode(std::string(32, 'p'));
const std::string notJSON =
    "The data couldn’t be read because it isn’t in the correct format: the given data was not valid JSON.";

std::string outcome(std::string_view body, const std::optional<std::string>& expected = std::nullopt)
{
    try {
        BrowserReply reply = readBrowserReply({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()},
                                              expected ? std::vector {*expected} : std::vector<std::string> {});
        return reply.credentialID + " " + base64URLEncode(reply.prfOutput.bytes());
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

std::string reply(const std::string& id, const std::string& prf)
{
    return R"({"credentialID":")" + id + R"(","prfOutput":")" + prf + R"("})";
}

}

TEST(BrowserReply, ReadsTheTwoMembersAsAnyJSONDecoderWould)
{
    const std::string accepted = credential + " " + prfText;
    struct Case {
        const char* name;
        std::string body;
        std::string outcome;
    };
    const Case cases[] = {
        {"the page's own body", reply(credential, prfText), accepted},
        {"other members, of every kind, ignored",
         R"( {"a":[1,-2.5e3,true,false,null,{"b":"c\n"}],"credentialID":")" + credential + R"(" , "prfOutput" : ")"
             + prfText + R"(","z":{}} )",
         accepted},
        {"escapes in a name and in the PRF text",
         R"({"credential\u0049D":")" + credential + R"(","prfOutput":"\u0063)" + prfText.substr(1) + R"("})", accepted},
        {"a repeated member counts with its last value",
         R"({"prfOutput":"AAAA","credentialID":"x","credentialID":")" + credential + R"(","prfOutput":")" + prfText
             + R"("})",
         accepted},
        {"a byte-order mark before it", "\xEF\xBB\xBF" + reply(credential, prfText), accepted},
        {"a NUL byte ends the input", reply(credential, prfText) + std::string("\0garbage", 8), accepted},
        {"members only at the top count", R"({"credentialID":")" + credential + R"(","x":{"prfOutput":")" + prfText + R"("}})",
         "The data couldn’t be read because it is missing: no value for key \"prfOutput\"."},
        {"null is no value", R"({"credentialID":null,"prfOutput":")" + prfText + R"("})",
         "The data couldn’t be read because it is missing: no value for key \"credentialID\"."},
        {"a number is no string", R"({"credentialID":")" + credential + R"(","prfOutput":32})",
         "The data couldn’t be read because it isn’t in the correct format: expected a string for key \"prfOutput\" but "
         "found another type."},
        {"an array at the top", "[" + reply(credential, prfText) + "]",
         "The data couldn’t be read because it isn’t in the correct format: expected a dictionary."},
        {"a string at the top", "\"x\"", "The data couldn’t be read because it isn’t in the correct format: expected a dictionary."},
        {"nested too deeply", std::string(33, '[') + std::string(33, ']'),
         "The data couldn’t be read because it isn’t in the correct format: the given data was nested too deeply."},
        {"empty", "", notJSON},
        {"a trailing comma", R"({"credentialID":"x",})", notJSON},
        {"garbage after the object", reply(credential, prfText) + "x", notJSON},
        {"a lone surrogate in an ignored member", R"({"a":"\ud800",)" + reply(credential, prfText).substr(1), notJSON},
        {"a low surrogate first", R"({"a":"\udc00",)" + reply(credential, prfText).substr(1), notJSON},
        {"invalid UTF-8 in an ignored member", "{\"a\":\"\xC0\x80\"," + reply(credential, prfText).substr(1), notJSON},
        {"a raw control character", "{\"a\":\"\t\"," + reply(credential, prfText).substr(1), notJSON},
        {"an unknown escape", R"({"a":"\x",)" + reply(credential, prfText).substr(1), notJSON},
        {"a number that overflows", R"({"a":1e400,)" + reply(credential, prfText).substr(1), notJSON},
        {"a leading zero", R"({"a":01,)" + reply(credential, prfText).substr(1), notJSON},
        {"a bare point", R"({"a":1.,)" + reply(credential, prfText).substr(1), notJSON},
        {"single quotes", "{'credentialID':'x'}", notJSON},
        {"an unfinished literal", R"({"a":tru,)" + reply(credential, prfText).substr(1), notJSON},
        {"a NUL inside the object", std::string("{\"a\":1\0}", 8), notJSON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.body), c.outcome);
    }
    // Numbers a decoder reads, however large or small.
    for (const char* number : {"-0", "1e-400", "123456789012345678901234567890", "1E+5", "0.5e-3"})
        EXPECT_EQ(outcome(R"({"a":)" + std::string(number) + "," + reply(credential, prfText).substr(1)), accepted)
            << number;
}

TEST(BrowserReply, RefusesWhatTheCeremonyCannotUse)
{
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> expected;
        std::string error;
    };
    const Case cases[] = {
        {"another credential", reply("T3RoZXI", prfText), credential, "browser returned a different credential"},
        {"a 31-byte PRF output", reply(credential, base64URLEncode(std::string(31, 'p'))), credential,
         "passkey PRF output was 31 bytes, expected 32"},
        {"a 33-byte PRF output", reply(credential, base64URLEncode(std::string(33, 'p'))), std::nullopt,
         "passkey PRF output was 33 bytes, expected 32"},
        {"a 2,049-character PRF text, before any decoding", reply(credential, std::string(2049, '!')), credential,
         "browser reply exceeded proof bounds"},
        {"a 2,049-character credential, before comparing it", reply(std::string(2049, 'A'), prfText), credential,
         "browser reply exceeded proof bounds"},
        {"a PRF text that is not base64url", reply(credential, "not*base64"), credential,
         "browser returned malformed Base64URL"},
        {"a credential that could not stand in a manifest", reply("a\\\"b", prfText), std::nullopt,
         "browser returned malformed Base64URL"},
        {"an empty credential", reply("", prfText), std::nullopt, "browser returned malformed Base64URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.body, c.expected), c.error);
    }
    EXPECT_EQ(outcome(reply(credential, prfText), credential), credential + " " + prfText);
    EXPECT_EQ(outcome(reply(credential, std::string(2048 - 43, 'A') + prfText)),
              "passkey PRF output was 1536 bytes, expected 32")
        << "2,048 characters are within bounds";
}
