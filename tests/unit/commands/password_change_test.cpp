/*
 * Checks how settledPassword finishes or rolls back a password change that stopped part way, for a
 * one-file volume manifest whose first passkey has a pending replacement wrap. Each test starts
 * from the manifest that during() builds, which the Settling fixture also writes to the fake file
 * store, and scripts the disk tool's passphrase checks on a FakeToolRunner. The volume decides the
 * outcome: the password it accepts becomes the settled one, and the manifest is rewritten to match
 * both in memory and on file. When neither password is accepted, both stay untouched and
 * refuseUnsettledPasswordChange still refuses the manifest.
 */
#include "commands/password_change.h"

#include "common/constants.h"
#include "tests/support/drive_fakes.h"
#include "tests/support/expectations.h"
#include "tests/support/fakes.h"
#include "tests/support/registry_fakes.h"

#include <sstream>

using namespace ferrolatch;
using namespace ferrolatch::drive_testing;
using namespace ferrolatch::testing;

namespace {

const std::string path = "/Users/a/vault.json";
const std::string oldPassword = "old-password-old-password-old-password-old1";
const std::string newPassword = "new-password-new-password-new-password-new1";
// The arguments the settling code is expected to pass to the disk tool to test a passphrase
// against disk5s3; the tests show the candidate password arriving on standard input with a
// trailing line feed.
const std::vector<std::string> verify = {"apfs", "unlockVolume", "disk5s3", "-stdinpassphrase", "-verify"};

// A browser volume (one file, no drive copy to find) during a password
// change: the first passkey keeps its place, the spare was dropped.
Manifest during()
{
    Manifest manifest = enrolledVolumeManifest("33333333-AAAA-4AAA-8AAA-333333333333", "Vault", "apfs-volume");
    manifest.relyingPartyID = std::string(localRelyingPartyID);
    // The spare passkey: a finished change drops it and a rolled-back change keeps it.
    manifest.additionalPasskeys = {{"c3BhcmU", "c2FsdDI", "b2xkMg", "2026-02-01T10:00:00Z", std::nullopt}};
    // The pending entry reuses the first passkey's ID, salt and creation time with only a new
    // wrapped value, so finishing the change swaps just wrappedPassword.
    manifest.pendingPasskeys =
        std::vector<PasskeyEntry> {{manifest.credentialID, manifest.prfSalt, "bmV3", manifest.createdAt, {}}};
    return manifest;
}

// The opened passwords: the old one in the first member always, the new one in pending only when
// withPending is set.
OpenedWraps wraps(bool withPending)
{
    OpenedWraps opened {SecretBytes::copyOf(std::string_view(oldPassword)), std::nullopt};
    if (withPending)
        opened.pending = SecretBytes::copyOf(std::string_view(newPassword));
    return opened;
}

struct Settling : ::testing::Test {
    FakeToolRunner tools;
    MemoryFiles files;
    FakePaths paths;
    std::ostringstream out;
    ManifestCopyServices services {tools, files, paths, out};
    const APFSVolume volume {"disk5s3", "33333333-AAAA-4AAA-8AAA-333333333333", "Vault", true, true};
    Manifest manifest = during();

    // The stored copy must match the fixture's manifest, so a test that edits manifest writes it
    // again before settling.
    Settling() { files.put(path, encodeManifest(manifest)); }
};

}

TEST_F(Settling, WithoutAChangeUnderWayTheVolumeIsNotAsked)
{
    // With no pending passkeys there is no change under way, so the old password comes back
    // without running a tool or printing anything.
    manifest.pendingPasskeys.reset();
    files.put(path, encodeManifest(manifest));
    EXPECT_TRUE(settledPassword(services, path, manifest, volume, wraps(false)).equals(oldPassword));
    EXPECT_TRUE(tools.calls.empty());
    EXPECT_EQ(out.str(), "");
}

TEST_F(Settling, TheVolumeSaysWhichPasswordItHoldsAndEveryCopyFollows)
{
    // It still takes the old one: the change is rolled back.
    tools.expect(verify);
    EXPECT_TRUE(settledPassword(services, path, manifest, volume, wraps(true)).equals(oldPassword));
    EXPECT_EQ(tools.calls.at(0).standardInput, oldPassword + "\n");
    Manifest rolledBack = during();
    rolledBack.pendingPasskeys.reset();
    EXPECT_EQ(manifest, rolledBack);
    EXPECT_EQ(files.contents(path), encodeManifest(rolledBack));
    EXPECT_EQ(out.str(), "Rolled back the interrupted password change of Vault: it still opens with the password it "
                         "had before.\n");

    // It took the new one: the change is finished, the dropped spare gone.
    manifest = during();
    // The scenario starts over from the mid-change manifest, but tools.calls keeps the first
    // scenario's verify, so index 1 is the rejected old password below and index 2 the accepted
    // new one.
    files.put(path, encodeManifest(manifest));
    out.str("");
    tools.expectFailure(verify, "Error verifying APFS Volume disk5s3: the passphrase is incorrect (-69749)");
    tools.expect(verify);
    EXPECT_TRUE(settledPassword(services, path, manifest, volume, wraps(true)).equals(newPassword));
    EXPECT_EQ(tools.calls.at(2).standardInput, newPassword + "\n");
    EXPECT_EQ(manifest.wrappedPassword, "bmV3");
    EXPECT_TRUE(manifest.additionalPasskeys.empty());
    EXPECT_FALSE(manifest.pendingPasskeys);
    EXPECT_EQ(files.contents(path), encodeManifest(manifest));
    EXPECT_EQ(out.str(), "Finished the interrupted password change of Vault: it opens with its new password now, and "
                         "recovery copies made before no longer do.\n");
    EXPECT_TRUE(tools.finished());
}

TEST_F(Settling, NothingIsRewrittenWhenNeitherPasswordIsTheVolumes)
{
    std::string before = files.contents(path);
    // With no pending password only the old one can be tried, and when it fails the passkey used
    // is treated as one the change dropped.
    tools.expectFailure(verify, "incorrect");
    EXPECT_PROOF_ERROR(settledPassword(services, path, manifest, volume, wraps(false)),
                       "this passkey was dropped when the password of Vault was replaced; use another of its passkeys");
    // With both passwords present each is tried once, so two failures are scripted.
    tools.expectFailure(verify, "incorrect");
    tools.expectFailure(verify, "incorrect");
    EXPECT_PROOF_ERROR(settledPassword(services, path, manifest, volume, wraps(true)),
                       "neither the old nor the new password opens Vault");
    // A failed settling must leave the stored bytes and the in-memory manifest exactly as they
    // were, and the change stays unsettled.
    EXPECT_EQ(files.contents(path), before);
    EXPECT_EQ(manifest, during());
    EXPECT_PROOF_ERROR(refuseUnsettledPasswordChange(manifest),
                       "the password change of Vault was cut short; unlock the drive once to settle it, then try again");
}
