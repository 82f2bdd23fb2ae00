/*
 * Tests the forget-drive command. A Mac fixture holds in-memory files containing a registry with
 * one enrolled volume, plus that volume's prompt-suppression marker in the APFS user-agent
 * preference domain, and passes them to the command through a Platform. The tests check that a
 * known UUID loses both its registry entry and its marker, that an unknown or malformed UUID
 * changes nothing, and that a marker which cannot be removed keeps the registry entry, so the
 * command can be run again.
 */
#include "app/forget_drive.h"

#include "common/constants.h"
#include "enrolment/drive_registry.h"
#include "platform/platform.h"
#include "tests/support/expectations.h"
#include "tests/support/fakes.h"
#include "tests/support/registry_fakes.h"
#include "tests/support/suppression_fakes.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ferrolatch;
using namespace ferrolatch::testing;

namespace {

// The UUID the fixture registers and marks.
const std::string vault = "6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
const std::string domain = "com.apple.APFSUserAgent";

PreferenceValue marker() { return PreferenceValue::Dictionary {{"DontUnlockVolume", "2999-01-01 00:00:00"}}; }

struct Mac {
    Mac()
    {
        // The home and application-support directories must exist before registerDrive can write
        // the registry beneath them.
        for (std::string path : {std::string("/Users"), std::string("/Users/casey"), std::string("/Users/casey/Library"),
                                 *paths.applicationSupport})
            files.putDirectory(path);
        registerDrive(files, paths, suppression, enrolledVolumeManifest(vault, "PRIVATE"));
        // The marker is placed straight into the preference domain, so each test starts with the
        // volume both registered and suppressed.
        preferences.stored[domain][vault] = marker();
    }
    // Passes the UUID as the single text argument named VOLUME_UUID.
    void forget(const std::string& uuid) { forgetDriveCommand(platform, {{uuid, ArgumentKind::Text, "VOLUME_UUID"}}); }

    MemoryFiles files = registryFiles();
    FakePaths paths = registryPaths();
    RecordingSuppression suppression;
    MemoryPreferences preferences;
    FakeToolRunner tools;
    RecordingLog log;
    FakeWorkspace workspace;
    std::ostringstream out;
    // Designated initializers must follow Platform's member order. Declaring this member last
    // means every reference it binds is already constructed.
    Platform platform {.tools = tools, .out = out, .files = files, .log = log, .paths = paths, .workspace = workspace,
                       .preferences = preferences};
};

}

TEST(ForgetDrive, RemovesTheEntryAndTheMarkerAndSaysSo)
{
    Mac mac;
    // A lower-case UUID still matches the registered entry, and the confirmation prints the
    // upper-case form.
    mac.forget("6f1c9a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(mac.out.str(), "DRIVE FORGOTTEN\nVolume UUID: " + vault + "\n");
    EXPECT_TRUE(registeredVolumeUUIDs(mac.files, mac.paths).empty());
    EXPECT_FALSE(mac.preferences.stored[domain].contains(vault));
}

TEST(ForgetDrive, RefusesAVolumeTheMacDoesNotKnowAndChangesNothing)
{
    // An unregistered UUID, malformed text and an empty string all get the same refusal.
    for (const std::string given : {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "not-a-uuid", ""}) {
        SCOPED_TRACE(given);
        Mac mac;
        // The mutation counter shows that the refusal wrote nothing to the files.
        int before = mac.files.mutations;
        EXPECT_PROOF_ERROR(mac.forget(given), "no Ferrolatch drive with this volume UUID is registered on this Mac");
        EXPECT_EQ(mac.files.mutations, before);
        EXPECT_EQ(mac.preferences.stored[domain][vault], marker());
        EXPECT_EQ(mac.out.str(), "");
    }
}

// The marker goes first: when it cannot, the drive stays registered and the
// command can simply be run again.
TEST(ForgetDrive, AMarkerThatCannotBeRemovedKeepsTheEntry)
{
    Mac mac;
    // Removing the marker fails first, so the registry entry is kept; once persistence works, a
    // second run completes.
    mac.preferences.persists = false;
    EXPECT_PROOF_ERROR(mac.forget(vault), "macOS did not persist Ferrolatch's per-user APFS prompt suppression");
    EXPECT_EQ(registeredVolumeUUIDs(mac.files, mac.paths), (std::set<std::string> {vault}));
    mac.preferences.persists = true;
    mac.forget(vault);
    EXPECT_TRUE(registeredVolumeUUIDs(mac.files, mac.paths).empty());
}
