/*
 * Tests the HTML proof page that proofPage builds from a mode, token, user ID, salt, optional
 * existing credential, a pair of credential lists and a result key, and also tests the
 * isBase64URLText check. The page is examined only as text, never run. Exact-once substring counts
 * pin the titles, buttons and status texts. A forward search pins the order of the script's
 * leading constants. Further checks cover fixed markup and request options, and show that the
 * other and excluded credential arrays are filled only when lists are passed.
 */
#include "ceremony/proof_page.h"

#include <gtest/gtest.h>

using namespace ferrolatch;

namespace {

// Counts occurrences of part in text, overlapping ones included, because each search resumes one
// character past the previous match. The tests use it to demand that a text appears exactly once,
// which also catches a duplicated element.
std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

}

// The third case writes the mode as "Enroll" and passes a credential, and it expects the unlock
// texts, even though the mode constant is still written exactly as given.
TEST(ProofPage, CarriesEachModesTextsAndConstants)
{
    struct Case {
        const char* mode;
        // An absent credential must appear in the script as the literal null, and a present one as
        // a quoted string.
        std::optional<std::string> credential;
        const char* title;
        const char* button;
        const char* running;
        // The whole expected declaration of existingCredential, compared verbatim in the order
        // check below.
        const char* existing;
    };
    const Case cases[] = {
        {"enroll", std::nullopt, "Create Ferrolatch proof passkey", "Create passkey", "Creating the proof passkey…",
         "const existingCredential = null;"},
        {"unlock", "Q3JlZA", "Unlock Ferrolatch proof", "Use passkey", "Requesting the proof passkey…",
         "const existingCredential = \"Q3JlZA\";"},
        {"Enroll", "Q3JlZA", "Unlock Ferrolatch proof", "Use passkey", "Requesting the proof passkey…",
         "const existingCredential = \"Q3JlZA\";"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Arguments in order: mode, token, user ID, salt, existing credential, an empty pair of
        // credential lists and the result key.
        std::string page = proofPage({c.mode, "dG9rZW4", "dXNlcg", "c2FsdA", c.credential, {}, "a2V5"});
        EXPECT_TRUE(page.starts_with("<!doctype html>"));
        EXPECT_EQ(count(page, "<title>" + std::string(c.title) + "</title>"), 1u);
        EXPECT_EQ(count(page, "<h1>" + std::string(c.title) + "</h1>"), 1u);
        EXPECT_EQ(count(page, "<button id=\"go\">" + std::string(c.button) + "</button>"), 1u);
        EXPECT_EQ(count(page, "<div id=\"status\">Waiting for you.</div>"), 1u);
        EXPECT_EQ(count(page, "const RUNNING_STATUS = \"" + std::string(c.running) + "\";"), 1u);
        EXPECT_EQ(count(page, c.existing), 1u);
        // The constants first, in their order.
        std::size_t at = page.find("<script>");
        for (const std::string& constant :
             {"const mode = \"" + std::string(c.mode) + "\";", std::string("const token = \"dG9rZW4\";"),
              std::string("const userID = \"dXNlcg\";"), std::string("const salt = \"c2FsdA\";"),
              std::string(c.existing), std::string("const otherCredentials = [];"),
              std::string("const excludedCredentials = [];"), std::string("const resultKey = \"a2V5\";")}) {
            // Each constant is searched from just past the previous one, which enforces their
            // order. A missing or out-of-order constant yields npos and stops this case.
            std::size_t next = page.find(constant, at);
            ASSERT_NE(next, std::string::npos) << constant;
            // No other const declaration may sit between two expected ones, so the eight constants
            // are consecutive.
            EXPECT_EQ(page.substr(at, next - at).find("const "), std::string::npos) << constant;
            at = next + constant.size();
        }
    }
}

// Spot-checks fixed text: the CSS rules, the explanatory paragraph, localhost as relying party,
// algorithms -7 and -257, a timeout of 120000, required resident key and user verification, the
// PRF salt evaluation, the fetch to /result/ plus token carrying the result key header, and the
// status and error messages.
TEST(ProofPage, HasTheFixedStructureAndParameters)
{
    std::string page = proofPage({"enroll", "dG9rZW4", "dXNlcg", "c2FsdA", std::nullopt, {}, "a2V5"});
    for (const char* part : {
             "<meta charset=\"utf-8\">", "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
             ":root { color-scheme: light dark; font: 16px system-ui; }",
             "body { max-width: 42rem; margin: 12vh auto; padding: 2rem; }",
             "button { font: inherit; padding: .8rem 1.2rem; }",
             "#status { margin-top: 1.25rem; white-space: pre-wrap; }",
             "<p>This is a local-only Ferrolatch experiment. Safari will use an iCloud Keychain passkey and return a "
             "PRF result to the helper listening on this Mac.</p>",
             "rpId: \"localhost\"", "rp: { id: \"localhost\", name: \"Ferrolatch local proof\" }",
             "name: \"ferrolatch-proof\", displayName: \"Ferrolatch proof\"",
             "{ type: \"public-key\", alg: -7 }, { type: \"public-key\", alg: -257 }", "timeout: 120000",
             "attestation: \"none\"", "residentKey: \"required\"", "userVerification: \"required\"",
             "prf: { eval: { first: fromBase64URL(salt) } }", "fetch(\"/result/\" + token",
             "\"Content-Type\": \"application/json\", [RESULT_KEY_FIELD]: resultKey",
             "const RESULT_KEY_FIELD = \"Ferrolatch-Result-Key\";",
             "JSON.stringify({ credentialID: credentialText, prfOutput: toBase64URL(prf) })",
             "Passkey created. Confirm once more to produce the PRF output…",
             "Passkey confirmed. Completing the local proof…", "Proof stopped: ",
             "This browser does not expose WebAuthn platform credentials.",
             "No user-verifying platform authenticator is available.",
             "The selected passkey did not return a PRF result."}) {
        // Only presence is checked here, not position or count.
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    // Self-contained: nothing loaded from elsewhere.
    EXPECT_EQ(page.find("src="), std::string::npos);
    // With neither src= nor href= anywhere, the page names no other resource to load.
    EXPECT_EQ(page.find("href="), std::string::npos);
}

// Only letters, digits, '-' and '_' pass. The empty string, '=' padding, '+', '/', a space, a
// quote, '<', a backslash, a two-byte non-ASCII character and a newline are each refused.
TEST(ProofPage, Base64URLTextIsOnlyTheUnpaddedAlphabet)
{
    EXPECT_TRUE(isBase64URLText("AZaz09-_"));
    for (const char* bad : {"", "a=", "a+b", "a/b", "a b", "a\"b", "a<b", "a\\b", "\xC3\xA9", "a\nb"})
        EXPECT_FALSE(isBase64URLText(bad)) << bad;
}

TEST(ProofPage, OffersSeveralPasskeysOrExcludesThemOnlyWhenAsked)
{
    // With one credential and no lists, both arrays are still declared, empty.
    std::string single = proofPage({"unlock", "dG9rZW4", "dXNlcg", "c2FsdA", "Q3JlZA", {}, "a2V5"});
    EXPECT_EQ(count(single, "const otherCredentials = [];"), 1u);
    EXPECT_EQ(count(single, "const excludedCredentials = [];"), 1u);

    std::string several = proofPage({"unlock", "dG9rZW4", "dXNlcg", "c2FsdA", "Q3JlZA",
                                     {{{"U3BhcmU", "c2FsdDI"}, {"VGhpcmQ", "c2FsdDM"}}, {}}, "a2V5"});
    // Each other credential is written as a two-element array of its ID and its salt, in the order
    // given.
    EXPECT_EQ(count(several, R"(const otherCredentials = [["U3BhcmU", "c2FsdDI"], ["VGhpcmQ", "c2FsdDM"]];)"), 1u);
    // One request lists them all, each passkey's PRF evaluated on its own salt.
    EXPECT_EQ(count(several, "evalByCredential"), 1u);
    EXPECT_EQ(count(several, "allowCredentials: choices.map("), 1u);

    // The second list is the excluded one: its IDs are written as plain strings and mapped into
    // the request's excludeCredentials.
    std::string enroll = proofPage({"enroll", "dG9rZW4", "dXNlcg", "c2FsdA", std::nullopt, {{}, {"Q3JlZA", "U3BhcmU"}}, "a2V5"});
    EXPECT_EQ(count(enroll, R"(const excludedCredentials = ["Q3JlZA", "U3BhcmU"];)"), 1u);
    EXPECT_EQ(count(enroll, "excludeCredentials: excludedCredentials.map("), 1u);
}
