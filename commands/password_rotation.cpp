/*
 * Replaces the password of a passkey-protected APFS volume. Each enrolled passkey is approved in
 * turn, and the current password is read from every approved passkey's wrap, which must all agree.
 * A new random password is then wrapped for each approved passkey. The manifest copies are
 * rewritten on both sides of the volume's passphrase change: first they hold pending wraps of the
 * new password beside the old state, then only the finished state, so a break in between still
 * leaves a wrap for whichever password the volume holds. Last, an existing keychain recovery item
 * is updated and an offline recovery card is offered.
 */
#include "commands/password_rotation.h"

#include "commands/password_change.h"
#include "common/errors.h"
#include "crypto/base64url.h"
#include "crypto/password_wrap.h"
#include "disk/apfs_inventory.h"
#include "enrolment/passkey_set.h"
#include "platform/platform.h"
#include "recovery/keychain_recovery.h"
#include "recovery/offline_recovery.h"
#include "recovery/passwords_handoff.h"
#include "recovery/secret_clipboard.h"

namespace ferrolatch {

namespace {

// A passkey paired with the PRF output its approval gave: the value that both openPasskeyWrap and
// wrapPasswordForPasskey take for that passkey.
struct Approved {
    PasskeyEntry passkey;
    SecretBytes prfOutput;
};

enum class Unapproved { TryAgain, Drop, Cancel };

// Asked when a passkey could not be approved: dropping it is offered only
// while another passkey can still stay.
Unapproved askAboutUnapproved(Ui& ui, const std::string& name, const PasskeyEntry& passkey, const std::string& why,
                              bool anotherCanStay)
{
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.messageText = "Could not approve the passkey " + describePasskey(passkey);
    alert.informativeText = why + "\n\nIf you no longer have this passkey, remove it from " + name
        + ": the new password will not be wrapped for it.";
    // Button order sets the answer index: Try Again is 0, Remove Passkey (when shown) is 1, and
    // Cancel is last.
    alert.buttons = {{"Try Again"}};
    if (anotherCanStay)
        alert.buttons.push_back({"Remove Passkey", true});
    alert.buttons.push_back({"Cancel"});
    ui.activate();
    // The offset from the first button: with three buttons Cancel is 2, but with two it is 1,
    // which is why 1 means Drop only while Remove Passkey was shown.
    long answer = ui.runModal(alert) - alertFirstButtonReturn;
    if (answer == 0)
        return Unapproved::TryAgain;
    if (anotherCanStay && answer == 1)
        return Unapproved::Drop;
    return Unapproved::Cancel;
}

// One approval per passkey, in order; nothing when the user cancels.
std::optional<std::vector<Approved>> approveEach(PasskeyCommandServices& services, PasskeyVolume& volume,
                                                 std::vector<PasskeyEntry>& dropped)
{
    const std::string name = volume.manifest.volumeName.value();
    std::vector<PasskeyEntry> enrolled = enrolledPasskeys(volume.manifest);
    std::vector<Approved> approved;
    for (std::size_t index = 0; index < enrolled.size(); ++index) {
        // Repeats the same passkey until it is approved, dropped, or the whole rotation is
        // cancelled.
        for (;;) {
            try {
                // Only this one passkey is offered, so the approval and its PRF output belong to
                // exactly enrolled[index].
                PasskeyApproval approval = volume.ceremonies.approve({enrolled[index]}, {});
                approved.push_back({std::move(approval.passkey), std::move(approval.prfOutput)});
                break;
            } catch (const std::exception& failure) {
                // With two passkeys, a failure on the first gives true because the second is still
                // to come; a failure on the second after the first was dropped gives false, since
                // nothing is approved and nothing remains.
                bool anotherCanStay = !approved.empty() || index + 1 < enrolled.size();
                Unapproved answer =
                    askAboutUnapproved(services.ui, name, enrolled[index], failure.what(), anotherCanStay);
                if (answer == Unapproved::Cancel)
                    return std::nullopt;
                if (answer == Unapproved::Drop) {
                    // No wrap of the new password is made for a dropped passkey; it is only listed
                    // in the final output.
                    dropped.push_back(enrolled[index]);
                    break;
                }
            }
        }
    }
    // Reached only when no passkey is enrolled, since removing is never offered to the last one
    // that could stay.
    if (approved.empty())
        throw ProofError("no passkey of " + name + " was approved; its password was not replaced");
    return approved;
}

// The password every approved passkey's wrap holds: they must agree.
SecretBytes currentPassword(const std::vector<Approved>& approved, std::string_view relyingParty)
{
    // The first wrap sets the expected password; every approved wrap, the first included, must
    // open to the same bytes, or the rotation stops before any copy or the volume is touched.
    SecretBytes password = openPasskeyWrap(approved.front().passkey, approved.front().prfOutput, relyingParty);
    for (const Approved& other : approved)
        if (!openPasskeyWrap(other.passkey, other.prfOutput, relyingParty).equals(password.bytes()))
            throw ProofError("the passkeys of this volume do not hold the same password; nothing was changed");
    return password;
}

// The new password wrapped for each approved passkey (each keeps its salt),
// every wrap proven to open before it is used.
std::vector<PasskeyEntry> wrapsOfNewPassword(const std::vector<Approved>& approved, const SecretBytes& password,
                                             std::string_view relyingParty)
{
    std::vector<PasskeyEntry> prepared;
    for (const Approved& one : approved) {
        // The copy keeps the credential ID and stored salt; only the wrapped password is replaced.
        PasskeyEntry entry = one.passkey;
        // The salt is stored as base64url text and is decoded to bytes for wrapping.
        std::optional<std::vector<std::uint8_t>> salt = base64URLDecode(entry.prfSalt);
        entry.wrappedPassword =
            wrapPasswordForPasskey(password, one.prfOutput, *salt, relyingParty, entry.credentialID);
        // Opening the fresh wrap with the same PRF output proves it before it reaches any manifest
        // copy.
        if (!openPasskeyWrap(entry, one.prfOutput, relyingParty).equals(password.bytes()))
            throw ProofError("a wrap of the new password did not open; nothing was changed");
        prepared.push_back(std::move(entry));
    }
    return prepared;
}

// A recovery item saved in the keychain before now holds a wrong password.
void updateKeychainItem(PasswordRotationServices& services, const SecretBytes& password, const Manifest& manifest)
{
    const std::string& name = manifest.volumeName.value();
    const std::string& uuid = manifest.volumeUUID.value();
    try {
        std::optional<SecretBytes> ignored;
        // Only the status of the search is used; the returned value is ignored.
        OSStatus status = services.keychain.copyMatching(
            {recoveryItemIdentity(recoveryAccount(name, uuid)), false, true}, ignored);
        // No item was ever saved, so there is nothing stale to update, and this is not an error.
        if (status == errSecItemNotFound)
            return;
        if (status != errSecSuccess)
            throw ProofError("the keychain could not be searched: "
                             + describeSecurityStatus(services.keychain, status));
        saveRecoveryKeychainItem(services.keychain, password, name, uuid);
        services.passkeys.out << "Updated the recovery password saved in the keychain.\n";
    } catch (const std::exception& failure) {
        throw ProofError("the password of " + name + " was replaced, but its keychain recovery item was not updated: "
                         + failure.what());
    }
}

}

void runRotatePassword(PasswordRotationServices& services, const std::string& manifestPath)
{
    PasskeyCommandServices& passkeys = services.passkeys;
    PasskeyVolume volume = openPasskeyVolume(passkeys, manifestPath);
    const std::string name = volume.manifest.volumeName.value();
    std::size_t count = enrolledPasskeys(volume.manifest).size();
    Alert confirm;
    confirm.style = AlertStyle::Informational;
    confirm.messageText = "Replace the password of \u201c" + name + "\u201d?";
    confirm.informativeText = "Ferrolatch makes a new random password, wraps it for each of its "
        + std::to_string(count) + (count == 1 ? " passkey" : " passkeys")
        + " (you approve each in turn) and changes the volume to it. Recovery copies of the old password, on an "
          "offline card or in a password manager, stop working.";
    confirm.buttons = {{"Replace Password"}, {"Cancel"}};
    passkeys.ui.activate();
    // Any answer but the first button, Replace Password, cancels with nothing changed.
    if (passkeys.ui.runModal(confirm) != alertFirstButtonReturn) {
        passkeys.out << "PASSWORD ROTATION CANCELLED\n";
        return;
    }

    // A change cut short is settled first, so that this one starts from one password.
    if (volume.manifest.pendingPasskeys)
        approvedPassword(passkeys, manifestPath, volume, enrolledPasskeys(volume.manifest)).wipe();

    std::vector<PasskeyEntry> dropped;
    std::optional<std::vector<Approved>> approved = approveEach(passkeys, volume, dropped);
    if (!approved) {
        passkeys.out << "PASSWORD ROTATION CANCELLED\n";
        return;
    }
    std::string_view relyingParty = volume.ceremonies.relyingParty();
    // Read before any change, so it is the password the volume holds now and can be passed to the
    // passphrase change.
    SecretBytes oldPassword = currentPassword(*approved, relyingParty);
    SecretBytes newPassword = generateVolumePassword();

    // Every copy learns both passwords before the volume changes, and forgets
    // the old one after: cut short in between, either opens what the volume holds.
    Manifest before = volume.manifest;
    Manifest during = before;
    // The during state keeps the current wraps and adds the new ones as pending, so its copies
    // open the volume before and after the change.
    during.pendingPasskeys = wrapsOfNewPassword(*approved, newPassword, relyingParty);
    ManifestCopyServices copyServices {passkeys.tools, passkeys.files, passkeys.paths, passkeys.out};
    // Written before the volume changes; if this fails, the volume still has its old password.
    replaceManifestCopies(copyServices, volume.copies, before, during);
    changeAPFSVolumePassphrase(passkeys.tools, volume.volume.device, oldPassword, newPassword);
    // The old password is no longer needed once the volume has changed.
    oldPassword.wipe();
    Manifest after = finishedPasswordChange(during);
    // Only after the change succeeded do the copies drop the old password's wraps.
    replaceManifestCopies(copyServices, volume.copies, during, after);

    passkeys.out << "PASSWORD ROTATED\n"
                 << "Volume: " << name << '\n'
                 << "Passkeys: " << enrolledPasskeys(after).size() << '\n';
    for (const PasskeyEntry& passkey : dropped)
        passkeys.out << "Removed passkey: " << passkey.credentialID << '\n';
    passkeys.out << "Recovery copies of the old password no longer open " << name << ": replace them.\n";
    // Flushed first so that the rotation report is visible even if the keychain update below
    // throws.
    passkeys.out.flush();

    updateKeychainItem(services, newPassword, after);
    services.offerRecoveryCard(newPassword, name, after.volumeUUID.value());
    newPassword.wipe();
}

void rotatePasswordCommand(Platform& platform, const CommandArguments& arguments)
{
    PlatformPasskeyCeremonies ceremonies(platform);
    PasskeyCommandServices passkeys = ceremonies.services();
    PasswordRotationServices services {
        passkeys, platform.keychain,
        [&platform](const SecretBytes& password, const std::string& name, const std::string& uuid) {
            runSecretClipboardFlow(platform.interruption, platform.pasteboard, platform.out,
                                   [&] { offerOfflineRecoveryCard(platform.ui, platform.out, password, name, uuid); });
        }};
    runRotatePassword(services, arguments["MANIFEST"]);
}

}
