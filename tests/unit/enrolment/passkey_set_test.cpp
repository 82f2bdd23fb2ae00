/*
 * Tests how a manifest holds its passkeys and how each passkey's wrap of the volume password
 * opens. withPasskeys turns an ordered list into the first passkey's top-level fields plus
 * additionalPasskeys, and enrolledPasskeys and findPasskey read that list back. Each Holder has
 * its own random salt and PRF output but wraps the same password, so a test can swap one input at
 * a time and show that the wrap then refuses to open. The last test stages a password change in
 * pendingPasskeys, opens both passwords with openApprovedWraps, and then settles the change either
 * way.
 */
#include "enrolment/passkey_set.h"

#include "crypto/base64url.h"
#include "crypto/password_wrap.h"
#include "crypto/random.h"
#include "tests/support/expectations.h"

using namespace ferrolatch;
using namespace ferrolatch::testing;

namespace {

// Every wrap in these tests is bound to this relying party. The "another relying party" case
// relies on it being different from "localhost".
const std::string relyingParty = "ferrolatch.example";

// A passkey with its own salt and PRF output, wrapping the given password.
struct Holder {
    PasskeyEntry entry;
    SecretBytes prfOutput;
};

// The salt and the PRF output are each 32 fresh random bytes. The entry keeps only the Base64URL
// form of the salt, while the raw PRF output stays in the Holder, the way only the authenticator
// would hold it. The wrap is set after the entry is built because it needs the raw salt, the
// relying party and the credential ID, all of which it binds.
Holder holder(const std::string& credential, const SecretBytes& password, std::optional<std::string> label = {})
{
    SecretBytes salt = randomBytes(32);
    SecretBytes prf = randomBytes(32);
    PasskeyEntry entry {credential, base64URLEncode(salt.bytes()), "", "2026-02-01T10:00:00Z", std::move(label)};
    entry.wrappedPassword = wrapPasswordForPasskey(password, prf, salt.bytes(), relyingParty, credential);
    return {std::move(entry), std::move(prf)};
}

// Builds a version-1 native volume manifest and lets withPasskeys place the passkeys, so each test
// sees the same layout the code under test writes.
Manifest manifestOf(const std::vector<PasskeyEntry>& passkeys)
{
    Manifest manifest;
    manifest.version = 1;
    manifest.relyingPartyID = relyingParty;
    manifest.resourceKind = "native-apfs-volume";
    manifest.volumeName = "PRIVATE";
    return withPasskeys(manifest, passkeys);
}

}

TEST(PasskeySet, ListsTheFirstPasskeyFirstAndPutsAListBack)
{
    SecretBytes password = generateVolumePassword();
    Holder first = holder("Zmlyc3Q", password);
    Holder spare = holder("c3BhcmU", password, "Spare key");
    // The first entry in the list becomes the top-level credential. Its empty label leaves
    // passkeyLabel unset, even though the spare after it has a label.
    Manifest manifest = manifestOf({first.entry, spare.entry});
    EXPECT_EQ(manifest.credentialID, "Zmlyc3Q");
    EXPECT_FALSE(manifest.passkeyLabel);
    EXPECT_EQ(manifest.additionalPasskeys, std::vector<PasskeyEntry> {spare.entry});
    EXPECT_EQ(enrolledPasskeys(manifest), (std::vector<PasskeyEntry> {first.entry, spare.entry}));

    // A spare that becomes the first keeps its salt, wrap, date and name.
    Manifest promoted = withPasskeys(manifest, {spare.entry});
    // Promotion takes the credential ID and the label from the spare's entry, so nothing is copied
    // from the passkey that was dropped.
    EXPECT_EQ(promoted.credentialID, "c3BhcmU");
    EXPECT_EQ(promoted.passkeyLabel, "Spare key");
    EXPECT_TRUE(promoted.additionalPasskeys.empty());
    EXPECT_EQ(enrolledPasskeys(promoted), std::vector<PasskeyEntry> {spare.entry});
    // A list with no passkeys is rejected with a proof error rather than producing a manifest with
    // no way in.
    EXPECT_PROOF_ERROR(withPasskeys(manifest, {}), "refusing to remove the last passkey");

    EXPECT_EQ(findPasskey(enrolledPasskeys(manifest), "c3BhcmU"), spare.entry);
    // This ID differs from the spare's by one character and finds nothing, so lookup is by exact
    // match.
    EXPECT_FALSE(findPasskey(enrolledPasskeys(manifest), "c3BhcmX"));
}

TEST(PasskeySet, EachWrapOpensWithItsOwnPasskeyOnlyAndIsBoundToItsCredential)
{
    SecretBytes password = generateVolumePassword();
    Holder first = holder("Zmlyc3Q", password);
    Holder spare = holder("c3BhcmU", password);
    // Both wraps hold the same password, yet each opens only with its own PRF output, as the
    // refused cases below show.
    EXPECT_TRUE(openPasskeyWrap(first.entry, first.prfOutput, relyingParty).equals(password.bytes()));
    EXPECT_TRUE(openPasskeyWrap(spare.entry, spare.prfOutput, relyingParty).equals(password.bytes()));
    // The first passkey's wrap, as a reader of the first alone opens it.
    EXPECT_TRUE(openWrappedPassword(manifestOf({first.entry, spare.entry}), first.prfOutput, relyingParty)
                    .equals(password.bytes()));

    // Each case changes exactly one input to the wrap of a wrap that would otherwise open. prf is
    // a reference because the PRF outputs stay owned by the Holders.
    struct Case {
        const char* name;
        PasskeyEntry entry;
        const SecretBytes& prf;
        std::string relyingParty;
    };
    // The spare's wrap under the first passkey's credential ID fails because the credential ID is
    // bound into the wrap when it is made.
    PasskeyEntry moved = spare.entry;
    moved.credentialID = first.entry.credentialID; // a wrap copied over to another credential
    PasskeyEntry otherSalt = spare.entry;
    otherSalt.prfSalt = first.entry.prfSalt;
    const Case refused[] = {
        {"another passkey's output", spare.entry, first.prfOutput, relyingParty},
        {"moved to another credential", moved, spare.prfOutput, relyingParty},
        {"another salt", otherSalt, spare.prfOutput, relyingParty},
        {"another relying party", spare.entry, spare.prfOutput, "localhost"},
    };
    // Every refusal gives the same authentication failure, so a wrong key cannot be told apart
    // from a field swapped in from elsewhere.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        expectPlatformError([&] { openPasskeyWrap(c.entry, c.prf, c.relyingParty); }, cryptoKitErrorDomain,
                            cryptoKitAuthenticationFailure);
    }
    PasskeyEntry damaged = spare.entry;
    // "*" is not Base64URL, so decoding the salt fails before any decryption is tried. That gives
    // a proof error instead of an authentication failure.
    damaged.prfSalt = "*";
    EXPECT_PROOF_ERROR(openPasskeyWrap(damaged, spare.prfOutput, relyingParty), "browser returned malformed Base64URL");
    // checkPasskeyFields checks every entry, so a damaged second entry is caught too.
    EXPECT_PROOF_ERROR(checkPasskeyFields({first.entry, damaged}), "browser returned malformed Base64URL");
    damaged = spare.entry;
    // A space is not valid Base64URL, so credential IDs are checked by the same rule as salts.
    damaged.credentialID = "a b";
    EXPECT_PROOF_ERROR(checkPasskeyFields({damaged}), "browser returned malformed Base64URL");
}

TEST(PasskeySet, APasswordChangeUnderWayOpensBothPasswordsAndSettlesEitherWay)
{
    SecretBytes oldPassword = generateVolumePassword();
    SecretBytes newPassword = generateVolumePassword();
    Holder first = holder("Zmlyc3Q", oldPassword);
    Holder spare = holder("c3BhcmU", oldPassword, "Spare key");
    Manifest before = manifestOf({first.entry, spare.entry});

    // The first passkey is dropped: only the spare gets the new password.
    PasskeyEntry prepared = spare.entry;
    // The new password is wrapped with the spare's own PRF output and decoded salt, so only the
    // spare can open it.
    prepared.wrappedPassword = wrapPasswordForPasskey(newPassword, spare.prfOutput,
                                                      *base64URLDecode(spare.entry.prfSalt), relyingParty,
                                                      spare.entry.credentialID);
    Manifest during = before;
    // pendingPasskeys holds the set that will replace the enrolled one. The first passkey is left
    // out of that set.
    during.pendingPasskeys = std::vector<PasskeyEntry> {prepared};

    // The approving passkey opens its current wrap and, when the pending set has an entry for the
    // same credential, also that pending wrap of the new password.
    OpenedWraps bySpare = openApprovedWraps(during, {spare.entry, spare.prfOutput.clone()}, relyingParty);
    EXPECT_TRUE(bySpare.current.equals(oldPassword.bytes()));
    ASSERT_TRUE(bySpare.pending);
    EXPECT_TRUE(bySpare.pending->equals(newPassword.bytes()));
    // The first passkey still opens the old password while the change is under way, so the volume
    // stays reachable whichever way the change settles.
    OpenedWraps byFirst = openApprovedWraps(during, {first.entry, first.prfOutput.clone()}, relyingParty);
    EXPECT_TRUE(byFirst.current.equals(oldPassword.bytes()));
    EXPECT_FALSE(byFirst.pending) << "a dropped passkey has no wrap of the new password";
    // With no pendingPasskeys at all, pending stays empty.
    EXPECT_FALSE(openApprovedWraps(before, {first.entry, first.prfOutput.clone()}, relyingParty).pending);

    // Finishing makes the pending set the enrolled set and clears pendingPasskeys. The label is
    // the spare's own, now at the top level.
    Manifest finished = finishedPasswordChange(during);
    EXPECT_EQ(enrolledPasskeys(finished), std::vector<PasskeyEntry> {prepared});
    EXPECT_EQ(finished.passkeyLabel, "Spare key");
    EXPECT_FALSE(finished.pendingPasskeys);
    // Abandoning returns the manifest exactly as it was before, and finishing when nothing is
    // pending changes nothing.
    EXPECT_EQ(abandonedPasswordChange(during), before);
    EXPECT_EQ(finishedPasswordChange(before), before);
}
