/*
 * Tests runNativeUnlockVolume, runMountDrive and runLockDrive against a manifest naming an
 * encrypted APFS volume by UUID. The VolumeCommands fixture keeps that manifest in memory files
 * and scripts each diskutil call, in order, on a fake tool runner. It also counts how often the
 * password prompt runs. Each test queues the calls it expects (inventory, unlock with the password
 * on standard input, info, lock), runs a command, then checks output, marker file, prompt count
 * and that the queued calls were used up. Together they fix when a volume is locked again after a
 * failure, which refusals come before any prompt, and that UUIDs match whatever their letter case.
 */
#include "commands/drive_commands.h"

#include "common/constants.h"
#include "enrolment/manifest.h"
#include "tests/support/drive_fakes.h"
#include "tests/support/expectations.h"
#include "tests/support/fakes.h"
#include "tests/support/manifest_builder.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ferrolatch;
using namespace ferrolatch::drive_testing;
using namespace ferrolatch::testing;

namespace {

const std::string manifestPath = "/Users/a/private.json";
const std::string uuid = "33333333-AAAA-4AAA-8AAA-333333333333";
// A 43-character password, which must reach diskutil on standard input followed by a newline.
const std::string password = "the-volume-password-of-43-characters-------";
const std::string mount = "/Volumes/PRIVATE";

struct VolumeCommands : ::testing::Test {
    FakeToolRunner tools;
    MemoryFiles files;
    RecordingLog log;
    FakePaths paths;
    FakeWorkspace workspace;
    std::ostringstream out;
    int prompts = 0;
    // The prompt counter shows whether a command asked for the password. Each call returns the
    // same password with an empty second member.
    DriveVolumeServices services {tools, files, log, paths, workspace, out, [this](const Manifest&) {
                                      ++prompts;
                                      return OpenedWraps {SecretBytes::copyOf(std::string_view(password)), {}};
                                  }};

    VolumeCommands()
    {
        // The manifest names the volume by UUID as PRIVATE. The mount point directory exists so a
        // marker can be written into it.
        files.put(manifestPath, encodeManifest(ferrolatch::testing::enrolledVolumeManifest(uuid, "PRIVATE")));
        files.putDirectory(mount);
    }

    // Queues one inventory answer listing an unrelated first volume and the target at disk5s2 with
    // the given encryption and lock state. Each command run consumes one.
    void volumeIs(bool encrypted, bool locked)
    {
        tools.expect(listArguments,
                     inventory("disk5", {{"disk5s1", "11111111-1111-1111-1111-111111111111", "FERROLATCH", false, false},
                                         {"disk5s2", uuid, "PRIVATE", encrypted, locked}}));
    }
    void unlocks() { tools.expect({"apfs", "unlockVolume", "disk5s2", "-stdinpassphrase"}); }
    void mounted() { tools.expect({"info", "-plist", "disk5s2"}, volumeInfo(mount)); }
    void notMounted() { tools.expect({"info", "-plist", "disk5s2"}, volumeInfo("")); }
    void locks() { tools.expect({"apfs", "lockVolume", "disk5s2"}); }
    void lockFails(const std::string& why) { tools.expectFailure({"apfs", "lockVolume", "disk5s2"}, why); }

    // The mount commands are expected to write this marker at the volume root.
    bool markerRepaired() { return files.exists(mount + "/.ferrolatch-proof"); }
};

}

TEST_F(VolumeCommands, ProofUnlocksChecksTheMarkerAndLocksAgain)
{
    volumeIs(true, true);
    unlocks();
    mounted();
    locks();
    runNativeUnlockVolume(services, manifestPath);
    EXPECT_EQ(out.str(), "NATIVE USB UNLOCK PROOF PASSED\n"
                         "AuthenticationServices mounted, verified, and re-locked the encrypted APFS volume.\n");
    // calls[0] is the inventory, so calls[1] is the unlock, and it receives the password plus a
    // newline.
    EXPECT_EQ(tools.calls[1].standardInput, password + "\n");
    // The marker must hold exactly proofMarkerText.
    EXPECT_EQ(files.entries.at(mount + "/.ferrolatch-proof").contents, proofMarkerText);
    // finished() confirms that every queued call was made and none was left over.
    EXPECT_TRUE(tools.finished());
}

TEST_F(VolumeCommands, ProofLocksAgainAfterEachLaterFailureAndReportsTheFirst)
{
    // Not mounted after the unlock: one lock, then the not-mounted error.
    volumeIs(true, true);
    unlocks();
    notMounted();
    locks();
    // The not-mounted error is the one reported, even though the lock after it succeeds.
    EXPECT_PROOF_ERROR(runNativeUnlockVolume(services, manifestPath), "APFS volume disk5s2 is not mounted");
    EXPECT_TRUE(tools.finished());

    // A failing lock is tried once more; its own failure does not replace the first.
    volumeIs(true, true);
    unlocks();
    mounted();
    // Two lock failures are queued: the command tries the lock twice and reports the first
    // refusal's message.
    lockFails("first refusal");
    lockFails("second refusal");
    EXPECT_PROOF_ERROR(runNativeUnlockVolume(services, manifestPath), "diskutil failed: first refusal");
    EXPECT_TRUE(tools.finished());

    // A refused password is reported without a lock: nothing was unlocked.
    volumeIs(true, true);
    // With the unlock refused, no lock is queued, and finished() shows none was attempted.
    tools.expectFailure({"apfs", "unlockVolume", "disk5s2", "-stdinpassphrase"}, "wrong passphrase");
    EXPECT_PROOF_ERROR(runNativeUnlockVolume(services, manifestPath), "diskutil failed: wrong passphrase");
    EXPECT_TRUE(tools.finished());
    // No success text was printed across the three runs.
    EXPECT_EQ(out.str(), "");
}

TEST_F(VolumeCommands, MountUnlocksWhenLockedAndLeavesTheVolumeOpen)
{
    volumeIs(true, true);
    unlocks();
    mounted();
    runMountDrive(services, manifestPath);
    EXPECT_EQ(out.str(), "DRIVE MOUNTED\nMount point: /Volumes/PRIVATE\n");
    EXPECT_TRUE(markerRepaired());
    ASSERT_EQ(workspace.iconsSet.size(), 1u);
    // The one icon entry starts with the mount point followed by " <- "; the rest is not checked.
    EXPECT_EQ(workspace.iconsSet[0].rfind(mount + " <- ", 0), 0u);
    // A locked volume needed the password exactly once.
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(tools.finished());

    // Unlocked but its mount point is gone: locked again before the error.
    volumeIs(true, true);
    unlocks();
    notMounted();
    locks();
    EXPECT_PROOF_ERROR(runMountDrive(services, manifestPath), "APFS volume disk5s2 is not mounted");
    EXPECT_TRUE(tools.finished());
}

TEST_F(VolumeCommands, MountOfAnUnlockedVolumeAsksNothingAndNeverLocks)
{
    volumeIs(true, false);
    mounted();
    runMountDrive(services, manifestPath);
    EXPECT_EQ(out.str(), "DRIVE ALREADY MOUNTED\nMount point: /Volumes/PRIVATE\n");
    EXPECT_TRUE(markerRepaired()) << "a missing marker is still repaired";
    EXPECT_EQ(prompts, 0);

    volumeIs(true, false);
    notMounted();
    EXPECT_PROOF_ERROR(runMountDrive(services, manifestPath), "APFS volume disk5s2 is not mounted");
    EXPECT_TRUE(tools.finished()) << "no lock follows";
    EXPECT_EQ(prompts, 0);
}

// A locked volume gets no lock call and prints DRIVE ALREADY LOCKED. An unlocked one gets one lock
// and prints DRIVE LOCKED.
TEST_F(VolumeCommands, LockLocksOnlyAnUnlockedVolume)
{
    volumeIs(true, true);
    runLockDrive(services, manifestPath);
    volumeIs(true, false);
    locks();
    runLockDrive(services, manifestPath);
    EXPECT_EQ(out.str(), "DRIVE ALREADY LOCKED\nDRIVE LOCKED\n");

    volumeIs(true, false);
    lockFails("busy");
    EXPECT_PROOF_ERROR(runLockDrive(services, manifestPath), "diskutil failed: busy");
    EXPECT_TRUE(tools.finished());
    // Locking never asks for the password, even when it fails.
    EXPECT_EQ(prompts, 0);
}

TEST_F(VolumeCommands, RefusalsComeBeforeAnyPrompt)
{
    struct Case {
        std::string name;
        void (*command)(DriveVolumeServices&, const std::string&);
        bool encrypted;
        bool locked;
        std::string error;
    };
    // The proof requires the volume to be both encrypted and locked, while mount and lock require
    // only encryption.
    const std::vector<Case> cases = {
        {"proof of an unlocked volume", runNativeUnlockVolume, true, false,
         "the native Ferrolatch APFS volume must be encrypted and locked"},
        {"proof of a plain volume", runNativeUnlockVolume, false, false,
         "the native Ferrolatch APFS volume must be encrypted and locked"},
        {"mount of a plain volume", runMountDrive, false, false, "the native Ferrolatch APFS volume is not encrypted"},
        {"lock of a plain volume", runLockDrive, false, false, "the native Ferrolatch APFS volume is not encrypted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        volumeIs(c.encrypted, c.locked);
        EXPECT_PROOF_ERROR(c.command(services, manifestPath), c.error);
        // Each refusal follows the inventory alone, with no diskutil call after it.
        EXPECT_TRUE(tools.finished());
    }

    // Another volume is not this one, whatever it is called.
    tools.expect(listArguments,
                 inventory("disk5", {{"disk5s2", "33333333-AAAA-4AAA-8AAA-333333333334", "PRIVATE", true, true}}));
    // The only volume has the manifest's name, but its UUID differs in the last digit, so the
    // manifest's volume counts as not attached.
    EXPECT_PROOF_ERROR(runMountDrive(services, manifestPath), "the native Ferrolatch APFS volume is not attached");

    // Another kind of manifest is refused before the inventory is read.
    files.put(manifestPath, R"({"version":1,"relyingPartyID":"localhost","credentialID":"a","prfSalt":"b",
        "wrappedPassword":"c","createdAt":"d","resourceKind":"apfs-volume","volumeUUID":")" + uuid + R"("})");
    // Each command refuses this manifest before any diskutil call; with nothing queued, finished()
    // shows none was made.
    for (auto command : {runNativeUnlockVolume, runMountDrive, runLockDrive})
        EXPECT_PROOF_ERROR(command(services, manifestPath), "manifest does not identify a native Ferrolatch APFS volume");
    EXPECT_TRUE(tools.finished());
    // Across these refusals the prompt never ran and nothing was printed.
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(out.str(), "");
}

// A UUID is a number: the letter case a manifest or diskutil writes it in
// does not make it another volume.
TEST_F(VolumeCommands, TheManifestsVolumeIsFoundWhateverTheLetterCase)
{
    std::string lower = uuid;
    // A lower-case copy of the UUID, converted through unsigned char.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Read, changed and written back, so the manifest differs from the fixture's only in the
    // UUID's letter case.
    Manifest manifest = readManifest(files, manifestPath);
    manifest.volumeUUID = lower;
    files.put(manifestPath, encodeManifest(manifest));
    volumeIs(true, true);
    unlocks();
    mounted();
    runMountDrive(services, manifestPath);
    EXPECT_EQ(out.str(), "DRIVE MOUNTED\nMount point: /Volumes/PRIVATE\n");

    // And the other way round: diskutil in lower case, the manifest in upper.
    manifest.volumeUUID = uuid;
    files.put(manifestPath, encodeManifest(manifest));
    // The inventory lists the volume unlocked and in lower case, so only the info call follows,
    // with no unlock queued.
    tools.expect(listArguments, inventory("disk5", {{"disk5s2", lower, "PRIVATE", true, false}}));
    mounted();
    runMountDrive(services, manifestPath);
    EXPECT_TRUE(tools.finished());
}
