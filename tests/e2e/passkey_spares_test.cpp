// Spare passkeys on a set-up drive: added on a security key, listed, used
// when the first passkey is gone (by the agent on insertion as by the
// commands), removed, and the drive's password replaced for all of them.
#include "platform/headless/headless_main_loop.h"
#include "platform/macsim/macsim_keychain.h"
#include "platform/unavailable_services.h"
#include "recovery/keychain_recovery.h"
#include "recovery/passwords_handoff.h"
#include "tests/e2e/passkey_test_support.h"

using namespace ferrolatch;
using namespace ferrolatch::e2e;
using namespace ferrolatch::e2e::drive;

namespace {

// Fixture that gives these tests the SpareMac helpers under their own suite name. Each test calls
// setUpDrive itself before anything else, so every test starts from a freshly initialised drive
// with one passkey.
class Spares : public SpareMac {};

// Builds one line in the format list-passkeys prints. The label is appended only when it is set.
// For example, an entry with ID abc, createdAt t and label "Spare key" gives "abc t Spare key";
// with no label it gives just "abc t".
std::string lineOf(const PasskeyEntry& passkey)
{
    return passkey.credentialID + " " + passkey.createdAt + (passkey.label ? " " + *passkey.label : "");
}

// What a reader of the manifest that knows nothing of spares sees: the ten
// fields of the first passkey and the volume, every other key ignored.
Manifest primaryFieldsAlone(const std::string& text)
{
    // Reads the raw JSON rather than calling decodeManifest, so additionalPasskeys and any other
    // extra key never reach the result. at() throws when a named key is absent, so a manifest that
    // lost one of these fields fails the test here.
    json object = json::parse(text);
    Manifest manifest;
    manifest.version = object.at("version").get<std::int64_t>();
    manifest.relyingPartyID = object.at("relyingPartyID");
    manifest.credentialID = object.at("credentialID");
    manifest.prfSalt = object.at("prfSalt");
    manifest.wrappedPassword = object.at("wrappedPassword");
    manifest.createdAt = object.at("createdAt");
    manifest.resourceKind = object.at("resourceKind").get<std::string>();
    manifest.volumeUUID = object.at("volumeUUID").get<std::string>();
    manifest.volumeName = object.at("volumeName").get<std::string>();
    return manifest;
}

}

TEST_F(Spares, AddsASpareThatOpensTheDriveOnInsertionOnceTheFirstPasskeyIsGone)
{
    setUpDrive();
    // addSpare plugs in the security key only if its database file is missing, then runs
    // add-passkey with a label, a sign-in and a create sheet.
    RunResult added = addSpare("Spare key");
    ASSERT_EQ(added.status, 0) << added.err;
    Manifest withSpare = manifest();
    // Exactly one spare. The first passkey stays in the top-level fields and is not counted in
    // additionalPasskeys.
    ASSERT_EQ(withSpare.additionalPasskeys.size(), 1u);
    const PasskeyEntry& spare = withSpare.additionalPasskeys[0];
    // The count of 2 is the first passkey plus the spare.
    EXPECT_EQ(added.out, "PASSKEY ADDED\nCredential: " + spare.credentialID + "\nVolume: PRIVATE\nPasskeys: 2\n");
    EXPECT_EQ(spare.label, "Spare key");
    // A separate salt gives the spare a separate PRF output, and so a separate wrap of the same
    // password.
    EXPECT_NE(spare.prfSalt, withSpare.prfSalt);
    // The same password, sealed for each passkey on its own.
    std::vector<PasskeyEntry> both = enrolledPasskeys(withSpare);
    // Both wraps are opened with each authenticator's own secret, and they must yield the same
    // password.
    EXPECT_EQ(passwordThrough(both[1]), passwordThrough(both[0]));
    EXPECT_TRUE(volumeTakes(passwordThrough(both[1])));
    // The Mac's copy, the drive's copy and the registry entry must hold identical bytes, with no
    // journal left behind.
    expectCopiesAgree();
    // One sheet for the approval (the iCloud Keychain's passkey), one to make
    // the spare where the first passkey is not: only the key is offered.
    std::vector<std::string> shown = alertMessages();
    // Exactly these three sheets in this order: the approval, then the create sheet. No second
    // sign-in appears, because the iCloud Keychain is not offered for the spare.
    EXPECT_EQ(shown, (std::vector<std::string> {"Add a passkey to \u201cPRIVATE\u201d",
                                                "Sign in to " + std::string(relyingPartyDomain) + " with your passkey",
                                                "Create a passkey for " + std::string(relyingPartyDomain)}));

    // The first passkey is listed before the spare, in the order enrolledPasskeys returns them.
    RunResult listed = ferrolatch({"list-passkeys", manifestPath});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "PASSKEYS\n" + lineOf(both[0]) + "\n" + lineOf(both[1]) + "\n");
    // The drive's own copy must list the same passkeys byte for byte.
    EXPECT_EQ(ferrolatch({"list-passkeys", bootstrapManifest()}).out, listed.out);

    // The phone with the first passkey is reset; the drive goes out and comes back.
    deleteFromAuthenticator(both[0].credentialID);
    // The disk is detached before the agent starts, so that attaching it afterwards reaches the
    // agent as an insertion.
    mac.macsimOrThrow({"disk", "detach", "disk4"});
    // The agent gets a single scripted sign-in. With the first passkey deleted, "Continue" can
    // only take the security key.
    startAgent(json::array({signIn("Continue")}));
    mac.macsimOrThrow({"disk", "attach", "disk4"});
    ASSERT_TRUE(menuBarShows("Mounted PRIVATE")) << menuBar() << systemLog();
    EXPECT_FALSE((*volumeNamed("PRIVATE"))["locked"]);
    // The only sheet asks for the security key, which shows the spare was used on insertion.
    EXPECT_EQ(alertMessages(), (std::vector<std::string> {"Sign in to " + std::string(relyingPartyDomain)
                                                          + " with your security key"}));
    // Stops the agent started above.
    quit();
}

TEST_F(Spares, AReaderThatKnowsNothingOfSparesStillOpensTheDriveWithItsFirstPasskey)
{
    setUpDrive();
    // addSpare returns the RunResult; only its exit status matters in this test.
    ASSERT_EQ(addSpare().status, 0);
    std::string text = readTextFile(bootstrapManifest());
    Manifest older = primaryFieldsAlone(text);
    // Re-encoding only the primary fields must reproduce the pre-spare bytes exactly, so adding a
    // spare did not alter or reorder them.
    EXPECT_EQ(encodeManifest(older), originalManifest) << "the first passkey's fields are untouched";

    // The first passkey's PRF output opens the wrap an older reader finds.
    std::string password = passwordThrough(enrolledPasskeys(older).front());
    // The trailing newline ends the passphrase read from standard input.
    std::string input = password + "\n";
    // This calls diskutil directly, with no ferrolatch involved, as an older reader would.
    RunResult unlocked =
        mac.tool("/usr/sbin/diskutil", {"apfs", "unlockVolume", dataDevice(), "-stdinpassphrase"}, &input);
    EXPECT_EQ(unlocked.status, 0) << unlocked.err;
    EXPECT_FALSE((*volumeNamed("PRIVATE"))["locked"]);
}

TEST_F(Spares, RemovingTheSpareGivesBackTheVeryBytesOfTheOnePasskeyManifest)
{
    setUpDrive();
    ASSERT_EQ(addSpare().status, 0);
    // Each manifest() call re-reads the file from disk.
    std::string spare = manifest().additionalPasskeys.at(0).credentialID;
    std::string first = manifest().credentialID;
    // A byte snapshot with the spare present. Every refusal below must leave the file exactly like
    // this.
    std::string withSpare = readTextFile(manifestPath);

    // An empty error marks a cancellation, which must exit 0. Any other error must exit 1 with
    // that message on stderr.
    struct Refusal {
        const char* name;
        std::vector<std::string> arguments;
        json script;
        std::string error;
    };
    // The unknown ID is refused before any sheet, hence the empty script. Removing the first
    // passkey offers only the spare's key, so cancelling that sheet surfaces AuthorizationError
    // 1001 as an error rather than a cancellation.
    const Refusal refusals[] = {
        {"unknown credential", {"remove-passkey", manifestPath, "AAAA"}, json::array(), "PRIVATE has no passkey AAAA"},
        {"cancelled", {"remove-passkey", manifestPath, spare}, json::array({cancelAnswer}), ""},
        // The approval must come from a passkey that stays: the one leaving is not offered.
        {"only the leaving passkey at hand", {"remove-passkey", manifestPath, first},
         json::array({{{"expect", "Remove a passkey"}, {"button", "Remove Passkey"}}, signIn("Cancel")}),
         "The operation couldn\u2019t be completed. (com.apple.AuthenticationServices.AuthorizationError error 1001.)"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        RunResult refused = ferrolatch(refusal.arguments, refusal.script);
        if (refusal.error.empty()) {
            EXPECT_EQ(refused.status, 0);
            EXPECT_EQ(refused.out, "REMOVE PASSKEY CANCELLED\n");
        } else {
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.err, "ferrolatch-proof: " + refusal.error + "\n");
        }
        // No refusal may touch the manifest.
        EXPECT_EQ(readTextFile(manifestPath), withSpare);
    }
    // Removing the first passkey is offered to the spare's holder only.
    EXPECT_EQ(alertMessages().back(), "Sign in to " + std::string(relyingPartyDomain) + " with your security key");

    // The confirmation sheet comes first, then a sign-in with a passkey that stays. Here that is
    // the first passkey, which "Continue" takes from the iCloud Keychain.
    RunResult removed = ferrolatch({"remove-passkey", manifestPath, spare},
                                   json::array({{{"expect", "Remove a passkey"}, {"button", "Remove Passkey"}},
                                                signIn("Continue")}));
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "PASSKEY REMOVED\nCredential: " + spare
                               + "\nVolume: PRIVATE\nPasskeys: 1\nA copy of the manifest saved before still opens "
                                 "PRIVATE with that passkey; rotate-password makes such copies useless.\n");
    // Removing the only spare restores the one-passkey file to its original bytes.
    EXPECT_EQ(readTextFile(manifestPath), originalManifest);
    expectCopiesAgree();

    // Given no script: the refusal of the last passkey is checked without any sheet being
    // answered.
    RunResult last = ferrolatch({"remove-passkey", manifestPath, first});
    EXPECT_EQ(last.err, "ferrolatch-proof: refusing to remove the last passkey of PRIVATE\n");
    EXPECT_EQ(readTextFile(manifestPath), originalManifest);
}

TEST_F(Spares, RotationReplacesThePasswordForEveryPasskeyAndTheKeychainItem)
{
    setUpDrive();
    ASSERT_EQ(addSpare().status, 0);
    // The password is read through the first passkey before rotation, for comparison afterwards.
    std::string oldPassword = passwordThrough(enrolledPasskeys(manifest()).front());
    // Saves the recovery password to the keychain, so rotation has an item to update.
    RunResult shared = ferrolatch({"native-share-recovery", manifestPath},
                                  json::array({signIn("Continue"),
                                               {{"expect", "Save a password for "}, {"button", "Save Password"}}}));
    ASSERT_EQ(shared.status, 0) << shared.err;

    // The script is the replacement confirmation, one sign-in per passkey (the first, then the
    // spare), and cardLater to defer the offline card.
    RunResult rotated = ferrolatch({"rotate-password", manifestPath},
                                   json::array({replacePassword, signIn("Continue"), signIn("Continue"), cardLater}));
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_EQ(rotated.out, "PASSWORD ROTATED\nVolume: PRIVATE\nPasskeys: 2\n"
                           "Recovery copies of the old password no longer open PRIVATE: replace them.\n"
                           "Updated the recovery password saved in the keychain.\n"
                           "OFFLINE RECOVERY CARD DEFERRED\n");
    // One approval per passkey: the first in the iCloud Keychain, the spare on its key.
    std::vector<std::string> sheets;
    // Only sign-in sheets are kept; the confirmation and card sheets are ignored.
    for (const std::string& message : alertMessages())
        if (message.starts_with("Sign in to "))
            sheets.push_back(message);
    EXPECT_EQ(sheets, (std::vector<std::string> {"Sign in to " + std::string(relyingPartyDomain) + " with your passkey",
                                                 "Sign in to " + std::string(relyingPartyDomain)
                                                     + " with your security key"}));

    std::vector<PasskeyEntry> passkeys = enrolledPasskeys(manifest());
    std::string newPassword = passwordThrough(passkeys[0]);
    // Both wraps are rewritten to the same new password.
    EXPECT_EQ(passwordThrough(passkeys[1]), newPassword);
    EXPECT_NE(newPassword, oldPassword);
    EXPECT_EQ(newPassword.size(), 43u);
    EXPECT_TRUE(volumeTakes(newPassword));
    // The old password must no longer open the volume.
    EXPECT_FALSE(volumeTakes(oldPassword));
    expectCopiesAgree();

    // Both passkeys unlock it, each from its own authenticator.
    for (const std::string& button : {std::string("Continue"), useSpareKey}) {
        SCOPED_TRACE(button);
        // Each passkey unlocks from the drive's copy. The button chooses the authenticator:
        // "Continue" takes the first, useSpareKey takes the key.
        RunResult unlocked = ferrolatch({"native-unlock-volume", bootstrapManifest()}, json::array({signIn(button)}));
        EXPECT_EQ(unlocked.status, 0) << unlocked.err;
    }

    // The keychain's recovery item now holds the new password.
    ManualClock clock;
    HeadlessMainLoop loop(clock);
    MacsimKeychain keychain(loop, unavailable::ui(), keychainStoreLocation(mac.sysroot(), loginName()), "");
    KeychainQuery query {recoveryItemIdentity(recoveryAccount("PRIVATE", dataUUID)), true, true};
    std::optional<SecretBytes> stored;
    // On success, copyMatching fills stored with the item's secret.
    ASSERT_EQ(keychain.copyMatching(query, stored), errSecSuccess);
    EXPECT_TRUE(stored && stored->equals(newPassword));

    // Both passwords travelled on standard input only.
    bool changed = false;
    // audit() lists every tool call made. Dumping argv to JSON text lets one substring search
    // cover all of its arguments.
    for (const json& call : audit()) {
        std::string argv = call["argv"].dump();
        EXPECT_EQ(argv.find(oldPassword), std::string::npos);
        EXPECT_EQ(argv.find(newPassword), std::string::npos);
        // This is the exact argument list of the rotation. Both passphrases are requested on
        // standard input, so stdin must have been used.
        if (call["argv"] == json::array({"apfs", "changePassphrase", dataDevice(), "-user", "disk",
                                         "-oldStdinpassphrase", "-newStdinpassphrase"})) {
            changed = true;
            EXPECT_EQ(call["stdin"], true);
            EXPECT_EQ(call["status"], 0);
        }
    }
    // Without this, the checks inside the loop could pass when no changePassphrase call happened
    // at all.
    EXPECT_TRUE(changed);
    for (const std::string& secret : {oldPassword, newPassword}) {
        EXPECT_EQ(everything.find(secret), std::string::npos);
        // Neither password may appear in the captured output or in any file under the sysroot.
        EXPECT_EQ(sysrootFilesHolding(secret), std::vector<std::string> {});
    }
}

TEST_F(Spares, AnAuthenticatorThatHoldsAPasskeyOfTheDriveMakesNoSpare)
{
    setUpDrive();
    // An empty label is submitted. "Continue" then offers only the iCloud Keychain, which already
    // holds the first passkey, so no spare can be made.
    RunResult refused = ferrolatch({"add-passkey", manifestPath},
                                   json::array({labelAnswer(""), signIn("Continue")}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ferrolatch-proof: every passkey provider at hand already holds a passkey of PRIVATE; "
                           "create the spare on a security key or another device\n");
    // Still one passkey in the authenticators' stores.
    EXPECT_EQ(passkeyCount(), 1u);
    EXPECT_EQ(readTextFile(manifestPath), originalManifest);
    expectCopiesAgree();

    // Cancelling at the label sheet ends the command before any other sheet.
    RunResult cancelled = ferrolatch({"add-passkey", manifestPath}, json::array({cancelAnswer}));
    EXPECT_EQ(cancelled.out, "ADD PASSKEY CANCELLED\n");
    EXPECT_EQ(readTextFile(manifestPath), originalManifest);
}

TEST_F(Spares, RotationDropsAPasskeyTheUserCannotApproveOnlyWhenAskedAndNeverTheLast)
{
    setUpDrive();
    ASSERT_EQ(addSpare().status, 0);
    Manifest before = manifest();
    // The first passkey is gone from the iCloud Keychain, so it can no longer approve.
    deleteFromAuthenticator(before.credentialID);

    // The spare is also out of reach (unplugged): neither may go, and nothing changes.
    mac.macsimOrThrow({"securitykey", "unplug", spareKey});
    const json couldNot = {{"expect", "Could not approve the passkey"}, {"button", "Cancel"}};
    // The first passkey is answered with Remove Passkey and the spare with Cancel. Cancelling any
    // approval cancels the whole rotation.
    RunResult cancelled = ferrolatch({"rotate-password", manifestPath},
                                     json::array({replacePassword, {{"expect", "Could not approve"}, {"button", "Remove Passkey"}},
                                                  couldNot}));
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_EQ(cancelled.out, "PASSWORD ROTATION CANCELLED\n");
    // Collects the buttons of each "Could not approve" alert, in order.
    std::vector<json> asked;
    for (const json& line : shown())
        if (line["kind"] == "alert" && std::string(line["message"]).starts_with("Could not approve"))
            asked.push_back(line["buttons"]);
    // The first alert offers removal because a passkey would remain. The second, for the spare,
    // would be the last passkey, so it offers only Try Again and Cancel.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].size(), 3u) << "the first may go while the spare may stay";
    EXPECT_EQ(asked[1], json::parse(R"([{"destructive": false, "title": "Try Again"},
                                        {"destructive": false, "title": "Cancel"}])"))
        << "the last passkey is never offered for removal";
    // The cancelled rotation left the manifest unchanged.
    EXPECT_EQ(manifest(), before);

    mac.macsimOrThrow({"securitykey", "plug", spareKey});
    // Index 1 is the spare. passwordThrough on the first passkey would throw, since no
    // authenticator holds it any more.
    std::string oldPassword = passwordThrough(enrolledPasskeys(before)[1]);
    // The first passkey is removed when asked. The spare then approves with the key (the only
    // authenticator that can), and the card is deferred.
    RunResult rotated = ferrolatch({"rotate-password", manifestPath},
                                   json::array({replacePassword,
                                                {{"expect", "Could not approve"}, {"button", "Remove Passkey"}},
                                                signIn("Continue"), cardLater}));
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_EQ(rotated.out, "PASSWORD ROTATED\nVolume: PRIVATE\nPasskeys: 1\nRemoved passkey: " + before.credentialID
                               + "\nRecovery copies of the old password no longer open PRIVATE: replace them.\n"
                                 "OFFLINE RECOVERY CARD DEFERRED\n");
    Manifest after = manifest();
    // The spare takes over the top-level fields, with its label, and no additional passkeys
    // remain.
    EXPECT_EQ(after.credentialID, before.additionalPasskeys[0].credentialID);
    EXPECT_EQ(after.passkeyLabel, "Spare key");
    EXPECT_TRUE(after.additionalPasskeys.empty());
    EXPECT_TRUE(volumeTakes(passwordThrough(enrolledPasskeys(after)[0])));
    EXPECT_FALSE(volumeTakes(oldPassword));
    expectCopiesAgree();
}

TEST_F(Spares, TheAgentsMenuAddsASpareToTheMountedDrive)
{
    setUpDrive();
    // The key is added before the agent starts, so it is present when the menu's command runs.
    mac.macsimOrThrow({"securitykey", "add", spareKey});
    mac.macsimOrThrow({"disk", "detach", "disk4"});
    // The agent's script is one sign-in for the unlock on insertion, then a label, a sign-in and a
    // create sheet for the spare made from the menu.
    startAgent(json::array({signIn("Continue"), labelAnswer("From the menu"), signIn("Continue"), create("Continue")}));
    mac.macsimOrThrow({"disk", "attach", "disk4"});
    ASSERT_TRUE(menuBarShows("Mounted PRIVATE")) << menuBar() << systemLog();

    // Clicks the agent's own menu item; the name uses a real ellipsis character.
    RunResult chosen = mac.macsim({"menubar", "click", "Add a Spare Passkey\u2026"});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    // The child instance, given the drive's own copy, changed every copy:
    // set-up's on the Mac too, which it remembered.
    Manifest added = manifest(bootstrapManifest());
    ASSERT_EQ(added.additionalPasskeys.size(), 1u) << systemLog();
    EXPECT_EQ(added.additionalPasskeys[0].label, "From the menu");
    expectCopiesAgree();
    EXPECT_EQ(alertMessages().back(), "Create a passkey for " + std::string(relyingPartyDomain));
    quit();
}
