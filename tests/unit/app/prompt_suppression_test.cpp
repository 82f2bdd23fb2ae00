/*
 * Tests APFS prompt suppression end to end. The system's APFSUserAgent binary, found under the
 * mapped system root, must contain two strings before anything else happens. A per-volume marker
 * is then written, merged and read back under the upper-case UUID in the agent's preference
 * domain, and removal takes off only that marker. The tests also parse pgrep output into process
 * IDs, and dismiss a stale agent by running killall once, then polling pgrep with a 50 ms pause
 * after each poll that still sees an old ID. The Mac fixture bundles in-memory files, preferences,
 * a scripted tool runner and a pause recorder into PromptSuppressionServices.
 */
#include "app/prompt_suppression.h"
#include "common/constants.h"
#include "common/errors.h"
#include "enrolment/manifest.h"
#include "tests/support/expectations.h"
#include "tests/support/fakes.h"
#include "tests/support/suppression_fakes.h"
#include "tests/support/registry_fakes.h"
#include "tests/support/suppression_fakes.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ferrolatch;
using namespace ferrolatch::testing;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

const std::string domain = "com.apple.APFSUserAgent";
const std::string upperUUID = "6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
const std::string lowerUUID = "6f1c9a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string agentFile = "/sysroot/System/Library/CoreServices/APFSUserAgent";
// The \x7f escape is split from "ELF" because E is a hex digit and would otherwise extend the
// escape, and the s suffix keeps the embedded NUL bytes inside the string.
const std::string capableAgent = "\x7f" "ELF\0\0junk DontUnlockVolume\0more No prompt required\0tail"s;

const std::string capabilityMissing =
    "this macOS build does not expose the per-volume APFS prompt suppression used by Ferrolatch";
const std::string invalidUUID = "refusing to suppress the APFS prompt for an invalid volume UUID";

// The value an install must leave under the volume's key.
PreferenceValue marker() { return PreferenceValue::Dictionary {{"DontUnlockVolume", "2999-01-01 00:00:00"}}; }

// A Mac with a capable APFS agent, an empty preference domain and no agent running.
struct Mac {
    Mac()
    {
        // The agent is looked up beneath this root, so these directories and the file must sit
        // under it.
        paths.systemRoot = "/sysroot";
        for (std::string path : {"/sysroot", "/sysroot/System", "/sysroot/System/Library",
                                 "/sysroot/System/Library/CoreServices"})
            files.putDirectory(path);
        files.put(agentFile, capableAgent);
    }
    PromptSuppressionServices services()
    {
        // Runs as user ID 501, and records pauses instead of sleeping, so the polling tests run
        // instantly and can count waits.
        return {files, paths, preferences, tools, 501, [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }};
    }
    bool install(std::string_view uuid) { return installAPFSPromptSuppression(services(), uuid); }
    std::optional<PreferenceValue> stored(const std::string& key)
    {
        auto found = preferences.stored[domain].find(key);
        // Returns nothing when the key is absent.
        return found == preferences.stored[domain].end() ? std::nullopt : std::optional(found->second);
    }

    MemoryFiles files = registryFiles();
    FakePaths paths = registryPaths();
    MemoryPreferences preferences;
    FakeToolRunner tools = agentTools();

    // pgrep finding these processes (nothing found: exit 1 and no output, as pgrep does).
    void running(const std::string& ids)
    {
        // Queues one pgrep answer: exit 0 with the IDs, or exit 1 with no output when the list is
        // empty.
        tools.answerInTurn("/usr/bin/pgrep", ids.empty() ? ToolOutcome {1, "", ""} : ToolOutcome {0, ids, ""});
    }
    // pgrep answers in turn (the last answer repeats), killall with one outcome.
    static FakeToolRunner agentTools()
    {
        // killall succeeds by default, and any tool without a scripted answer exits with 1.
        FakeToolRunner agent;
        agent.inTurn["/usr/bin/killall"] = {ToolOutcome {0, "", ""}};
        agent.otherwise = ToolOutcome {1, "", ""};
        return agent;
    }
    std::vector<std::chrono::milliseconds> pauses;
};

}

TEST(PromptSuppressionCapability, NeedsBothStringsInTheSystemsAgent)
{
    struct Case {
        const char* name;
        std::optional<std::string> contents;
        bool capable;
    };
    const Case cases[] = {
        {"both strings among binary bytes", capableAgent, true},
        {"strings in the other order", "No prompt required...DontUnlockVolume", true},
        {"only the preference name", "DontUnlockVolume", false},
        {"only the prompt text", "No prompt required", false},
        {"different case", "dontunlockvolume No prompt required", false},
        {"empty file", "", false},
        {"no agent", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mac mac;
        // The agent file is removed first, so the "no agent" row leaves it absent.
        mac.files.entries.erase(agentFile);
        if (c.contents)
            mac.files.put(agentFile, *c.contents);
        EXPECT_EQ(apfsPromptSuppressionCapable(mac.files, mac.paths), c.capable);
    }
    Mac unreadable;
    // A read failure counts as not capable, rather than propagating an error.
    unreadable.files.failOperation("readFile");
    EXPECT_FALSE(apfsPromptSuppressionCapable(unreadable.files, unreadable.paths));
    // The agent is looked for where this Mac keeps system files, not on the host.
    Mac unmapped;
    unmapped.paths.systemRoot = "";
    EXPECT_FALSE(apfsPromptSuppressionCapable(unmapped.files, unmapped.paths));
}

TEST(PromptSuppressionInstall, ChecksCapabilityFirstThenTheUUID)
{
    Mac incapable;
    incapable.files.put(agentFile, "DontUnlockVolume only");
    // The capability check comes first, so even an invalid UUID reports the missing capability,
    // and the preferences are never touched.
    EXPECT_PROOF_ERROR(incapable.install("not-a-uuid"), capabilityMissing);
    EXPECT_TRUE(incapable.preferences.calls.empty());

    // Rejected forms: no hyphens, braces, a non-hex digit, leading whitespace, and a hyphen in the
    // wrong place. Only the exact 8-4-4-4-12 hex form is accepted.
    for (const char* text : {"not-a-uuid", "", "6F1C9A2E3B4D4E5F8A9B0C1D2E3F4A5B", "{6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B}",
                             "6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5G", " 6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B",
                             "6F1C9A2E-3B4D-4E5F-8A9B0-C1D2E3F4A5B"}) {
        SCOPED_TRACE(text);
        Mac mac;
        EXPECT_PROOF_ERROR(mac.install(text), invalidUUID);
        EXPECT_TRUE(mac.preferences.calls.empty());
    }
}

TEST(PromptSuppressionInstall, WritesSynchronizesAndVerifiesUnderTheUpperCaseKey)
{
    Mac mac;
    EXPECT_TRUE(mac.install(lowerUUID));
    EXPECT_EQ(mac.stored(upperUUID), marker());
    EXPECT_EQ(mac.preferences.stored[domain].size(), 1u);
    // Reads the key, writes it, synchronizes the domain, then reads it back to verify the write.
    EXPECT_EQ(mac.preferences.calls, (std::vector<std::string> {"copy " + upperUUID, "set " + upperUUID,
                                                                "synchronize " + domain, "copy " + upperUUID}));
}

TEST(PromptSuppressionInstall, AnExistingMarkerIsLeftAloneAndReportsNoChange)
{
    Mac mac;
    ASSERT_TRUE(mac.install(upperUUID));
    mac.preferences.calls.clear();
    // The first read already finds the exact marker, so nothing is written and the install reports
    // no change.
    EXPECT_FALSE(mac.install(lowerUUID));
    EXPECT_EQ(mac.preferences.calls, std::vector<std::string> {"copy " + upperUUID});
}

TEST(PromptSuppressionInstall, MergesIntoTheVolumesDictionaryOrReplacesAnotherValue)
{
    const PreferenceValue::Other date {"<date>2024-05-01T00:00:00Z</date>"};
    struct Case {
        const char* name;
        PreferenceValue before;
        PreferenceValue after;
    };
    // A dictionary keeps its other entries and gains or overwrites the marker. Any other value,
    // including a marker of a different kind or a non-dictionary value, is replaced by the marker
    // dictionary.
    const Case cases[] = {
        {"other entries kept", PreferenceValue::Dictionary {{"LastSeen", date}, {"Note", "kept"}},
         PreferenceValue::Dictionary {{"DontUnlockVolume", "2999-01-01 00:00:00"}, {"LastSeen", date}, {"Note", "kept"}}},
        {"different date string", PreferenceValue::Dictionary {{"DontUnlockVolume", "2030-01-01 00:00:00"}}, marker()},
        {"marker of another kind", PreferenceValue::Dictionary {{"DontUnlockVolume", date}}, marker()},
        {"marker as a dictionary", PreferenceValue::Dictionary {{"DontUnlockVolume", marker()}}, marker()},
        {"a string instead of a dictionary", "2999-01-01 00:00:00", marker()},
        {"a date instead of a dictionary", date, marker()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mac mac;
        mac.preferences.stored[domain][upperUUID] = c.before;
        mac.preferences.stored[domain]["11111111-2222-4333-8444-555555555555"] = marker();
        EXPECT_TRUE(mac.install(upperUUID));
        EXPECT_EQ(mac.stored(upperUUID), c.after);
        EXPECT_EQ(mac.stored("11111111-2222-4333-8444-555555555555"), marker()) << "other volumes untouched";
    }
}

TEST(PromptSuppressionInstall, ReportsWhatThePreferenceSystemDidNotKeep)
{
    Mac unpersisted;
    unpersisted.preferences.persists = false;
    // A failed synchronize gives the persist error.
    EXPECT_PROOF_ERROR(unpersisted.install(upperUUID),
                       "macOS did not persist Ferrolatch's per-user APFS prompt suppression");

    Mac forgetful;
    forgetful.preferences.forgetsWrites = true;
    // The write appears to succeed, but the read-back does not show the marker, so verification
    // fails.
    EXPECT_PROOF_ERROR(forgetful.install(upperUUID),
                       "macOS did not verify Ferrolatch's per-user APFS prompt suppression");

    Mac stale; // the read-back still sees an older marker
    stale.preferences.forgetsWrites = true;
    stale.preferences.stored[domain][upperUUID] = PreferenceValue::Dictionary {{"DontUnlockVolume", "1999-01-01 00:00:00"}};
    EXPECT_PROOF_ERROR(stale.install(upperUUID),
                       "macOS did not verify Ferrolatch's per-user APFS prompt suppression");
}

// Forgetting a drive takes its marker off and leaves everything else as it
// was: the volume's other settings, and every other volume's marker.
TEST(PromptSuppressionRemoval, TakesOffOnlyTheVolumesMarker)
{
    const std::string other = "11111111-2222-4333-8444-555555555555";
    const PreferenceValue::Other date {"<date>2024-05-01T00:00:00Z</date>"};
    struct Case {
        const char* name;
        std::optional<PreferenceValue> before;
        bool changed;
        std::optional<PreferenceValue> after;
    };
    // A dictionary holding only the marker is removed entirely. One with other settings loses just
    // the marker. A missing marker, a missing key or a non-dictionary value changes nothing and
    // reports false.
    const Case cases[] = {
        {"the marker alone: the volume's entry goes", marker(), true, std::nullopt},
        {"other settings stay", PreferenceValue::Dictionary {{"DontUnlockVolume", "2999-01-01 00:00:00"}, {"LastSeen", date}},
         true, PreferenceValue::Dictionary {{"LastSeen", date}}},
        {"no marker: nothing changes", PreferenceValue::Dictionary {{"LastSeen", date}}, false,
         PreferenceValue::Dictionary {{"LastSeen", date}}},
        {"nothing stored", std::nullopt, false, std::nullopt},
        {"a value of another kind is not ours", PreferenceValue("2999-01-01 00:00:00"), false,
         PreferenceValue("2999-01-01 00:00:00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mac mac;
        if (c.before)
            mac.preferences.stored[domain][upperUUID] = *c.before;
        mac.preferences.stored[domain][other] = marker();
        // Given in lower case, yet it acts on the upper-case key.
        EXPECT_EQ(removeAPFSPromptSuppression(mac.services(), lowerUUID), c.changed);
        EXPECT_EQ(mac.stored(upperUUID), c.after);
        EXPECT_EQ(mac.stored(other), marker());
    }

    Mac unpersisted;
    unpersisted.preferences.stored[domain][upperUUID] = marker();
    unpersisted.preferences.persists = false;
    EXPECT_PROOF_ERROR(removeAPFSPromptSuppression(unpersisted.services(), upperUUID),
                       "macOS did not persist Ferrolatch's per-user APFS prompt suppression");
    // A malformed UUID is refused with the invalid-UUID error.
    EXPECT_PROOF_ERROR(removeAPFSPromptSuppression(unpersisted.services(), "not-a-uuid"), invalidUUID);
}

TEST(APFSUserAgentProcesses, ParsesWhitespaceSeparatedDecimalIDs)
{
    struct Case {
        std::string output;
        std::set<std::int32_t> ids;
    };
    // Tokens are split on any whitespace. Non-numeric tokens, signs without digits, hex, decimals
    // and values outside the 32-bit range are skipped, and duplicates collapse. For example,
    // 2147483648 and -2147483649 fall just outside the range and are dropped. Input that is not
    // valid UTF-8 yields no IDs at all.
    const Case cases[] = {
        {"123\n456\n", {123, 456}},
        {"123\nnot-a-number\n456", {123, 456}},
        {"  7\t8\r\n9  \n\n", {7, 8, 9}},
        {"42\n42\n", {42}},
        {"2147483647\n2147483648\n-2147483648\n-2147483649\n", {2147483647, std::numeric_limits<std::int32_t>::min()}},
        {"+5 -3 + - +-1 12a 0x10 1.5", {5, -3}},
        {"", {}},
        {"\n \t", {}},
        {"123\n\xff\xfe\n", {}}, // not UTF-8 at all: nothing is trusted
        {"123\n\xc3\xa9\n", {123}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(parseProcessIDs(c.output), c.ids);
    }
}

TEST(APFSUserAgentProcesses, AsksPgrepForThisUsersAgentsOnly)
{
    Mac mac;
    mac.running("123\n456\n");
    EXPECT_EQ(runningAPFSUserAgentPIDs(mac.tools, 501), (std::set<std::int32_t> {123, 456}));
    ASSERT_EQ(mac.tools.calls.size(), 1u);
    EXPECT_EQ(mac.tools.calls[0].executable, "/usr/bin/pgrep");
    // Exact-name match, limited to the given user, with no standard input.
    EXPECT_EQ(mac.tools.calls[0].arguments, (std::vector<std::string> {"-x", "-u", "501", "APFSUserAgent"}));
    EXPECT_FALSE(mac.tools.calls[0].standardInput);

    Mac none;
    none.running("");
    EXPECT_TRUE(runningAPFSUserAgentPIDs(none.tools, 501).empty());
    Mac failing;
    // A nonzero exit other than "none found" is treated as no agents, even if the tool printed
    // IDs.
    failing.tools.answerInTurn("/usr/bin/pgrep", {2, "123\n", "pgrep: bad option"});
    EXPECT_TRUE(runningAPFSUserAgentPIDs(failing.tools, 501).empty());
    Mac missing;
    missing.tools.missing.insert("/usr/bin/pgrep");
    EXPECT_TRUE(runningAPFSUserAgentPIDs(missing.tools, 501).empty());
}

TEST(StaleAPFSUserAgent, NoRunningAgentMeansNothingToStop)
{
    Mac mac;
    mac.running("");
    dismissStaleAPFSUserAgent(mac.services());
    EXPECT_EQ(mac.tools.count("/usr/bin/killall"), 0);
    EXPECT_TRUE(mac.pauses.empty());
}

TEST(StaleAPFSUserAgent, StopsTheAgentsAndWaitsUntilTheOldOnesAreGone)
{
    Mac mac;
    // The first answer is the set before killall: 123 and 456. Poll one still sees both and
    // pauses, poll two sees 456 and pauses, and poll three finds neither, giving four pgrep runs
    // and two 50 ms pauses.
    mac.running("123\n456\n"); // before
    mac.running("123\n456\n"); // first poll: still there
    mac.running("456\n");      // second poll: one left
    mac.running("");           // third poll: gone
    dismissStaleAPFSUserAgent(mac.services());
    ASSERT_EQ(mac.tools.count("/usr/bin/killall"), 1);
    // Index 1 because the initial pgrep is call 0.
    EXPECT_EQ(mac.tools.calls[1].arguments, std::vector<std::string> {"APFSUserAgent"});
    EXPECT_FALSE(mac.tools.calls[1].standardInput);
    EXPECT_EQ(mac.tools.count("/usr/bin/pgrep"), 4);
    EXPECT_EQ(mac.pauses, (std::vector<std::chrono::milliseconds> {50ms, 50ms}));
}

TEST(StaleAPFSUserAgent, AnAgentRestartedUnderANewIDIsNotStale)
{
    Mac mac;
    mac.running("123\n");
    // Only IDs seen before killall count as stale. 789 is new, so one pause is taken for 123, and
    // the wait ends once only 789 remains.
    mac.running("123\n789\n"); // relaunched while the old one lingers: keep waiting
    mac.running("789\n");      // only the new one: done
    dismissStaleAPFSUserAgent(mac.services());
    EXPECT_EQ(mac.pauses.size(), 1u);
}

TEST(StaleAPFSUserAgent, GivesUpAfterTwentyPolls)
{
    Mac mac;
    // The last answer repeats, so each of the twenty polls still sees 123. One initial check plus
    // twenty polls makes 21 pgrep runs, each poll is followed by a pause, and after the twentieth
    // it gives up.
    mac.running("123\n"); // and forever after
    EXPECT_PROOF_ERROR(dismissStaleAPFSUserAgent(mac.services()),
                       "macOS did not dismiss its stale APFS password agent");
    EXPECT_EQ(mac.tools.count("/usr/bin/pgrep"), 21);
    EXPECT_EQ(mac.pauses, std::vector<std::chrono::milliseconds>(20, 50ms));
}

TEST(StaleAPFSUserAgent, AKillallFailureIsTheToolRunnersError)
{
    Mac mac;
    mac.running("123\n");
    mac.tools.inTurn["/usr/bin/killall"] = {{1, "", "No matching processes belonging to you were found\n"}};
    // A killall failure is reported as its standard error, and no polling follows.
    EXPECT_PROOF_ERROR(dismissStaleAPFSUserAgent(mac.services()),
                       "killall failed: No matching processes belonging to you were found");
    // Only the initial pgrep ran before killall failed.
    EXPECT_EQ(mac.tools.count("/usr/bin/pgrep"), 1);
}

TEST(PromptSuppressionRegistration, RegisteringADriveMarksItAndDismissesTheAgentOnce)
{
    Mac mac;
    // Registration writes under application support, so the directory chain must exist.
    mac.files.putDirectory("/Users");
    mac.files.putDirectory("/Users/casey");
    mac.files.putDirectory("/Users/casey/Library");
    mac.files.putDirectory("/Users/casey/Library/Application Support");
    // pgrep first sees agent 123 and then nothing, so one killall is followed by a single poll.
    mac.running("123\n");
    mac.running("");
    APFSPromptSuppression suppression(mac.services());

    // The manifest carries the volume UUID in lower case; the marker is still stored under the
    // upper-case key.
    Manifest manifest = decodeManifest(R"({"version": 1, "relyingPartyID": ")" + std::string(relyingPartyDomain)
                                       + R"(", "credentialID": "Y3Jl", "prfSalt": "c2FsdA", "wrappedPassword": "d3JhcA",
        "createdAt": "2026-01-31T09:15:00Z", "resourceKind": "native-apfs-volume", "volumeUUID": ")" + lowerUUID
                                       + R"("})");
    registerDrive(mac.files, mac.paths, suppression, manifest);
    EXPECT_EQ(mac.stored(upperUUID), marker());
    EXPECT_EQ(mac.tools.count("/usr/bin/killall"), 1);

    // Registering again changes nothing, so no agent is stopped.
    mac.running("789\n");
    registerDrive(mac.files, mac.paths, suppression, manifest);
    EXPECT_EQ(mac.tools.count("/usr/bin/killall"), 1);
}
