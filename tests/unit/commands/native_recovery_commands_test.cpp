/*
 * Tests the native recovery commands, which read a manifest, find its APFS volume in diskutil's
 * inventory and unwrap the volume password. They then either hand the password to a presenter or
 * copy it through a terminal handoff and the pasteboard. CommandFixture supplies a read-only
 * MemoryFiles holding the encoded manifest and a FakeToolRunner that answers the APFS listing with
 * XML built here. It also supplies an unwrap callback that counts calls and returns a fixed key.
 * The tests check that the manifest is judged first, then the inventory and the volume state, and
 * that the unwrap runs only after all of them pass.
 */
#include "commands/native_recovery_commands.h"

#include "common/constants.h"
#include "disk/apfs_inventory.h"
#include "enrolment/manifest.h"
#include "tests/support/fakes.h"
#include "tests/support/recovery_fakes.h"
#include "tests/support/manifest_builder.h"
#include "tests/support/recovery_fakes.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ferrolatch;
using namespace ferrolatch::recovery_testing;
using ferrolatch::testing::FakeToolRunner;
using ferrolatch::testing::MemoryFiles;

namespace {

// Upper case; one case below lists the same UUID in lower case.
const std::string uuid = "6A0D3C2E-1F4B-4E8A-9C7D-5B3A2F1E0D9C";
const std::string manifestPath = "/Volumes/FERROLATCH/ferrolatch.json";
// The value every unwrap returns; tests search the output for it to show it is never printed.
const std::string key43 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";

Manifest nativeManifest()
{
    return ferrolatch::testing::enrolledVolumeManifest(uuid, "Backup");
}

std::string volumeXML(const APFSVolume& volume)
{
    // Booleans are written as empty true or false elements.
    auto flag = [](bool value) { return value ? "<true/>" : "<false/>"; };
    return "<dict><key>APFSVolumeUUID</key><string>" + volume.uuid + "</string><key>DeviceIdentifier</key><string>"
        + volume.device + "</string><key>Encryption</key>" + flag(volume.encrypted) + "<key>Locked</key>"
        + flag(volume.locked) + "<key>Name</key><string>" + volume.name + "</string></dict>";
}

// A single container, disk5, holding the given volumes in order.
std::string inventory(const std::vector<APFSVolume>& volumes)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Containers</key>"
                      "<array><dict><key>ContainerReference</key><string>disk5</string><key>Volumes</key><array>";
    for (const auto& volume : volumes)
        xml += volumeXML(volume);
    return xml + "</array></dict></array></dict></plist>\n";
}

struct CommandFixture : ::testing::Test {
    MemoryFiles files;
    FakeToolRunner tools;
    int unwraps = 0;
    // The unwrap also checks that it received the manifest stored in the fixture.
    NativeRecoverySources sources {files, tools, [this](const Manifest& manifest) {
                                       ++unwraps;
                                       EXPECT_EQ(manifest, nativeManifest());
                                       return SecretBytes::copyOf(key43);
                                   }};

    CommandFixture()
    {
        files.makeReadOnly(""); // the recovery commands write no files
        files.put(manifestPath, encodeManifest(nativeManifest()));
    }

    void attach(std::vector<APFSVolume> volumes)
    {
        // Answers are keyed by the exact arguments, so each call replaces the previous listing and
        // a loop can script it again.
        tools.answers[{"apfs", "list", "-plist"}] = ToolOutcome {0, inventory(volumes), ""};
    }
};

const APFSVolume otherVolume {"disk5s1", "11111111-2222-4333-8444-555555555555", "FERROLATCH", false, false};

}

TEST_F(CommandFixture, InventoryFixtureReadsBack)
{
    APFSVolume volume {"disk5s2", uuid, "Backup", true, true};
    // Reading the built XML back gives the same volumes in the same order, which confirms the
    // fixture before the other tests rely on it.
    EXPECT_EQ(parseAPFSInventory(inventory({otherVolume, volume}), std::nullopt),
              (std::vector<APFSVolume> {otherVolume, volume}));
}

TEST_F(CommandFixture, HandsTheUnwrappedPasswordToThePresenterWhetherLockedOrNot)
{
    // The presenter gets the password whether the volume is locked or not, with one unwrap per
    // run.
    for (bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        attach({otherVolume, {"disk5s2", uuid, "Backup", true, locked}});
        int presented = 0;
        runNativeRecoveryCommand(sources, manifestPath,
                                 [&](const SecretBytes& password, const std::string& name, const std::string& id) {
                                     ++presented;
                                     EXPECT_TRUE(password.equals(key43));
                                     EXPECT_EQ(name, "Backup");
                                     EXPECT_EQ(id, uuid);
                                 });
        EXPECT_EQ(presented, 1);
    }
    EXPECT_EQ(unwraps, 2);
}

TEST_F(CommandFixture, RefusesBeforeAnyPasskeyPromptWhenTheVolumeIsMissingOrPlain)
{
    struct Case {
        const char* name;
        std::vector<APFSVolume> volumes;
        const char* recoveryMessage;
        const char* copyMessage;
    };
    // The presenting command accepts an unlocked encrypted volume, so that case has no recovery
    // message; copy recovery also requires the volume to be locked.
    const Case cases[] = {
        {"not attached", {otherVolume}, "the native Ferrolatch APFS volume is not attached",
         "the native Ferrolatch APFS volume is not attached"},
        // A UUID in another letter case is the same volume, found and judged.
        {"UUID differs in case", {{"disk5s2", "6a0d3c2e-1f4b-4e8a-9c7d-5b3a2f1e0d9c", "Backup", false, false}},
         "the native Ferrolatch APFS volume is not encrypted",
         "the native Ferrolatch APFS volume must be encrypted and locked"},
        {"not encrypted", {{"disk5s2", uuid, "Backup", false, false}}, "the native Ferrolatch APFS volume is not encrypted",
         "the native Ferrolatch APFS volume must be encrypted and locked"},
        {"unlocked", {{"disk5s2", uuid, "Backup", true, false}}, nullptr,
         "the native Ferrolatch APFS volume must be encrypted and locked"},
    };
    std::ostringstream out;
    // Blank lines for any prompts; every case here is refused before the handoff reads input.
    std::istringstream input("\n\n\n\n\n");
    FakePasteboard pasteboard;
    TerminalHandoffServices handoff {out, input, pasteboard, tools};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach(c.volumes);
        if (c.recoveryMessage) {
            try {
                runNativeRecoveryCommand(sources, manifestPath, [](const SecretBytes&, const std::string&,
                                                                   const std::string&) { ADD_FAILURE(); });
                ADD_FAILURE() << "no refusal";
            } catch (const ProofError& error) {
                EXPECT_STREQ(error.what(), c.recoveryMessage);
            }
        }
        try {
            runNativeCopyRecovery(sources, manifestPath, handoff);
            ADD_FAILURE() << "no refusal";
        } catch (const ProofError& error) {
            EXPECT_STREQ(error.what(), c.copyMessage);
        }
    }
    // Every refusal came before the unwrap, the pasteboard and any output.
    EXPECT_EQ(unwraps, 0);
    EXPECT_TRUE(pasteboard.history.empty());
    EXPECT_EQ(out.str(), "");
}

TEST_F(CommandFixture, ManifestAndInventoryFailuresPassThrough)
{
    Manifest browser = nativeManifest();
    // A manifest with this relying party is not a native one, and it is refused before diskutil is
    // run.
    browser.relyingPartyID = "localhost";
    files.put(manifestPath, encodeManifest(browser));
    attach({{"disk5s2", uuid, "Backup", true, true}});
    auto noPresenter = [](const SecretBytes&, const std::string&, const std::string&) { ADD_FAILURE(); };
    try {
        runNativeRecoveryCommand(sources, manifestPath, noPresenter);
        ADD_FAILURE();
    } catch (const ProofError& error) {
        EXPECT_STREQ(error.what(), "manifest does not identify a native Ferrolatch APFS volume");
    }
    EXPECT_TRUE(tools.calls.empty()) << "the manifest is checked before the inventory";

    files.put(manifestPath, encodeManifest(nativeManifest()));
    // A non-zero exit becomes an error that carries diskutil's stderr without its trailing line
    // feed.
    tools.answers[{"apfs", "list", "-plist"}] = ToolOutcome {1, "", "Unable to list\n"};
    try {
        runNativeRecoveryCommand(sources, manifestPath, noPresenter);
        ADD_FAILURE();
    } catch (const ProofError& error) {
        EXPECT_STREQ(error.what(), "diskutil failed: Unable to list");
    }
    EXPECT_EQ(unwraps, 0);
}

TEST_F(CommandFixture, APresenterFailureReachesTheCaller)
{
    attach({{"disk5s2", uuid, "Backup", true, false}});
    // An exception thrown by the presenter reaches the caller.
    EXPECT_THROW(runNativeRecoveryCommand(sources, manifestPath,
                                          [](const SecretBytes&, const std::string&, const std::string&) {
                                              throw ProofError("presenter failed");
                                          }),
                 ProofError);
}

TEST_F(CommandFixture, CopyRecoveryRunsTheTerminalHandoffForALockedVolume)
{
    attach({{"disk5s2", uuid, "Backup", true, true}});
    std::ostringstream out;
    std::istringstream input("\n\n\n\n\n");
    FakePasteboard pasteboard;
    // The handoff's tool call with these arguments is scripted to succeed.
    tools.answers[{"-a", "Passwords"}] = ToolOutcome {0, "", ""};
    TerminalHandoffServices handoff {out, input, pasteboard, tools};
    runNativeCopyRecovery(sources, manifestPath, handoff);
    EXPECT_TRUE(out.str().starts_with("MANUAL RECOVERY SAVE READY\n"));
    EXPECT_TRUE(out.str().ends_with("CLIPBOARD CLEARED\n"));
    EXPECT_EQ(out.str().find(key43), std::string::npos);
    // The key was placed on the pasteboard at least once and the pasteboard was emptied by the
    // end, while the printed text never contains it.
    EXPECT_NE(std::find(pasteboard.history.begin(), pasteboard.history.end(), "set " + key43), pasteboard.history.end());
    EXPECT_FALSE(pasteboard.contents);
    EXPECT_EQ(unwraps, 1);
}
