/*
 * Carries out add-passkey, remove-passkey and list-passkeys on a volume's manifest.
 * openPasskeyVolume does every check that needs no prompt: it reads the manifest and finishes an
 * interrupted manifest change, validates the passkey fields, requires the volume attached and
 * encrypted, and gathers every manifest copy. It also picks the ceremonies of the volume's family.
 * approvedPassword then runs one approval, which may settle a cut-short password change and
 * rewrite volume.manifest. For that reason, the commands re-read the passkey list from
 * volume.manifest after approving. Changes are proven before replaceManifestCopies writes the new
 * record to every copy. PlatformPasskeyCeremonies owns both families' ceremonies for one command.
 */
#include "commands/passkey_commands.h"

#include "commands/browser_commands.h"
#include "commands/password_change.h"
#include "common/constants.h"
#include "common/errors.h"
#include "crypto/base64url.h"
#include "crypto/password_wrap.h"
#include "crypto/random.h"
#include "enrolment/manifest_rules.h"
#include "enrolment/passkey_set.h"
#include "platform/platform.h"

#include <algorithm>

namespace ferrolatch {

namespace {

bool isNativeFamily(const Manifest& manifest)
{
    // Only the relying party NativeCeremonies reports marks a native drive; any other value sends
    // the volume to the browser ceremonies.
    return manifest.relyingPartyID == relyingPartyDomain;
}

ManifestCopyServices copyServicesOf(PasskeyCommandServices& services)
{
    return {services.tools, services.files, services.paths, services.out};
}

APFSVolume attachedVolume(ToolRunner& tools, const Manifest& manifest)
{
    bool native = isNativeFamily(manifest);
    // The first volume whose UUID matches decides. A match that is not encrypted is refused at
    // once, and no match at all means not attached. Whether the volume is locked is not looked at.
    for (const APFSVolume& volume : listAPFSVolumes(tools)) {
        if (volume.uuid != manifest.volumeUUID)
            continue;
        if (!volume.encrypted)
            throw ProofError(native ? "the native Ferrolatch APFS volume is not encrypted"
                                    : "the enrolled APFS volume is not encrypted");
        return volume;
    }
    throw ProofError(native ? "the native Ferrolatch APFS volume is not attached"
                            : "the enrolled APFS volume is not attached");
}

// A plain answer to a question the user may decline: true for the first button.
bool confirmed(Ui& ui, std::string message, std::string informative, std::string action, bool destructive = false)
{
    Alert alert;
    alert.style = AlertStyle::Informational;
    alert.messageText = std::move(message);
    alert.informativeText = std::move(informative);
    // The first button carries the action and may be marked destructive; the second is Cancel.
    // Only the first button counts as a yes.
    alert.buttons = {{std::move(action), destructive}, {"Cancel"}};
    ui.activate();
    return ui.runModal(alert) == alertFirstButtonReturn;
}

// What the user calls the new passkey; nothing when the dialog is cancelled.
std::optional<std::optional<std::string>> askForLabel(Ui& ui, const std::string& volumeName)
{
    Alert alert;
    alert.style = AlertStyle::Informational;
    alert.messageText = "Add a passkey to \u201c" + volumeName + "\u201d";
    alert.informativeText = "Give the new passkey a name you will recognise, such as \u201cSpare security key\u201d. "
                            "Then approve one of the drive's passkeys, and create the new one on another device "
                            "or a security key.";
    alert.accessory = TextField {"", "Spare passkey", {320, 24}, true};
    alert.buttons = {{"Add Passkey"}, {"Cancel"}};
    ui.activate();
    if (ui.runModal(alert) != alertFirstButtonReturn)
        return std::nullopt;
    std::string label = std::get<TextField>(*alert.accessory).text;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Trims spaces and tabs at both ends, so "  Spare key\t" becomes "Spare key". Other whitespace
    // is left for isSafePasskeyLabel to judge, which only sees a non-empty trimmed name.
    while (!label.empty() && blank(label.back()))
        label.pop_back();
    label.erase(label.begin(), std::find_if_not(label.begin(), label.end(), blank));
    if (label.empty())
        return std::optional<std::string> {};
    if (!isSafePasskeyLabel(label))
        throw ProofError("a passkey's name must be 1 to 64 bytes of text without control characters");
    return std::optional<std::string> {label};
}

// An authenticator that already holds one of the drive's passkeys makes no
// second one; the platform's own words for that say little.
NewPasskey enrollSpare(PasskeyVolume& volume, std::span<const std::uint8_t> salt,
                       const std::vector<PasskeyEntry>& enrolled)
{
    try {
        return volume.ceremonies.enroll(salt, enrolled);
    } catch (const PlatformError& error) {
        // Only the matched-excluded-credential error is reworded with the volume's name. Every
        // other platform error is rethrown unchanged.
        if (error.is(authorizationErrorDomain, authorizationErrorMatchedExcludedCredential))
            throw ProofError("every passkey provider at hand already holds a passkey of "
                             + volume.manifest.volumeName.value()
                             + "; create the spare on a security key or another device");
        throw;
    }
}

void printPasskeyCount(std::ostream& out, const Manifest& manifest)
{
    out << "Volume: " << manifest.volumeName.value() << '\n'
        << "Passkeys: " << enrolledPasskeys(manifest).size() << '\n';
}

// createdAt comes from a file that may lie anywhere: nothing in it may drive a terminal.
std::string printable(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

}

PasskeyVolume openPasskeyVolume(PasskeyCommandServices& services, const std::string& manifestPath)
{
    // acceptPasskeyVolumeManifest is applied to both reads. When finishInterruptedManifestChange
    // reports a change, the file is read again so the rest works on what is now on disk.
    Manifest manifest = acceptPasskeyVolumeManifest(readManifest(services.files, manifestPath));
    ManifestCopyServices copyServices = copyServicesOf(services);
    if (finishInterruptedManifestChange(copyServices, manifest))
        manifest = acceptPasskeyVolumeManifest(readManifest(services.files, manifestPath));
    // The pending set, when present, is checked too, because a later approval may open wraps from
    // it.
    checkPasskeyFields(enrolledPasskeys(manifest));
    if (manifest.pendingPasskeys)
        checkPasskeyFields(*manifest.pendingPasskeys);
    APFSVolume volume = attachedVolume(services.tools, manifest);
    ManifestCopies copies = findManifestCopies(copyServices, manifestPath, manifest);
    // Copies are gathered only after the volume is known to be attached and encrypted. The drive's
    // copy must agree with the given file before any prompt appears.
    requireDriveCopyInStep(copyServices, copies, manifestPath, manifest);
    // A manifest opened from anywhere other than the bootstrap copy is recorded with
    // rememberManifestCopy.
    if (copies.bootstrap != manifestPath)
        rememberManifestCopy(services.files, services.paths, manifest, manifestPath);
    PasskeyCeremonies& ceremonies = isNativeFamily(manifest) ? services.native : services.browser;
    return {std::move(manifest), std::move(volume), std::move(copies), ceremonies};
}

SecretBytes approvedPassword(PasskeyCommandServices& services, const std::string& manifestPath, PasskeyVolume& volume,
                             const std::vector<PasskeyEntry>& among)
{
    OpenedWraps wraps = approveAndOpenWraps(volume.ceremonies, volume.manifest, among);
    ManifestCopyServices copyServices = copyServicesOf(services);
    // volume.manifest is passed by reference, so when a cut-short password change is settled, the
    // caller's record becomes the settled one.
    return settledPassword(copyServices, manifestPath, volume.manifest, volume.volume, std::move(wraps));
}

std::string describePasskey(const PasskeyEntry& passkey)
{
    return passkey.label ? "\u201c" + *passkey.label + "\u201d" : passkey.credentialID;
}

void runAddPasskey(PasskeyCommandServices& services, const std::string& manifestPath)
{
    PasskeyVolume volume = openPasskeyVolume(services, manifestPath);
    const std::string name = volume.manifest.volumeName.value();
    // The limit is checked before the label dialog, so a full drive is refused without asking the
    // user anything.
    if (enrolledPasskeys(volume.manifest).size() >= manifestPasskeyLimit)
        throw ProofError(name + " already has " + std::to_string(manifestPasskeyLimit)
                         + " passkeys, as many as a drive keeps");
    std::optional<std::optional<std::string>> label = askForLabel(services.ui, name);
    if (!label) {
        services.out << "ADD PASSKEY CANCELLED\n";
        return;
    }

    // The approval may choose any enrolled passkey. It must come before the list below is read,
    // because settling a password change can rewrite the manifest.
    SecretBytes password = approvedPassword(services, manifestPath, volume, enrolledPasskeys(volume.manifest));
    std::vector<PasskeyEntry> enrolled = enrolledPasskeys(volume.manifest);
    // Each new passkey gets a fresh random salt of prfSaltSize bytes. That salt is both the PRF
    // input given to enroll and the salt the wrap is keyed with.
    SecretBytes salt = randomBytes(prfSaltSize);
    NewPasskey spare = enrollSpare(volume, salt.bytes(), enrolled);
    // An authenticator could return a credential already in the list despite the exclusion. It is
    // refused before anything is written, since a second entry with the same credential ID would
    // then exist.
    if (findPasskey(enrolled, spare.credentialID))
        throw ProofError("the new passkey is one " + name + " already has; nothing was changed");

    // The third field is left empty here and filled by the wrap on the next line. The label is the
    // inner optional from askForLabel, so a blank name stores none.
    PasskeyEntry entry {spare.credentialID, base64URLEncode(salt.bytes()), {},
                        manifestTimestamp(services.clock.date()), *label};
    // The wrap is bound to the family's relying party and the new credential ID as well as the PRF
    // output and salt. The check below opens it with exactly those values.
    entry.wrappedPassword = wrapPasswordForPasskey(password, spare.prfOutput, salt.bytes(),
                                                   volume.ceremonies.relyingParty(), entry.credentialID);
    // Proven before anything is replaced: the new passkey's output opens its wrap to this very password.
    if (!openPasskeyWrap(entry, spare.prfOutput, volume.ceremonies.relyingParty()).equals(password.bytes()))
        throw ProofError("the new passkey's wrap did not open to the drive's password; nothing was changed");
    // Both secrets are wiped once the wrap is proven, before the manifest copies are rewritten.
    spare.prfOutput.wipe();
    password.wipe();

    enrolled.push_back(entry);
    Manifest after = withPasskeys(volume.manifest, enrolled);
    ManifestCopyServices copyServices = copyServicesOf(services);
    // The old manifest is passed alongside the new one, so replaceManifestCopies can work from the
    // record the copies were found with.
    replaceManifestCopies(copyServices, volume.copies, volume.manifest, after);

    services.out << "PASSKEY ADDED\n" << "Credential: " << entry.credentialID << '\n';
    printPasskeyCount(services.out, after);
}

void runRemovePasskey(PasskeyCommandServices& services, const std::string& manifestPath,
                      const std::string& credentialID)
{
    PasskeyVolume volume = openPasskeyVolume(services, manifestPath);
    const std::string name = volume.manifest.volumeName.value();
    std::vector<PasskeyEntry> enrolled = enrolledPasskeys(volume.manifest);
    std::optional<PasskeyEntry> leaving = findPasskey(enrolled, credentialID);
    if (!leaving)
        throw ProofError(name + " has no passkey " + credentialID);
    // With one passkey, removal would leave no approval able to open the volume. It is refused
    // before any dialog.
    if (enrolled.size() == 1)
        throw ProofError("refusing to remove the last passkey of " + name);
    if (!confirmed(services.ui, "Remove a passkey from \u201c" + name + "\u201d?",
                   "The passkey " + describePasskey(*leaving) + ", added " + printable(leaving->createdAt)
                       + ", will no longer open it. Approve one of the passkeys that stay to go on.",
                   "Remove Passkey", true)) {
        services.out << "REMOVE PASSKEY CANCELLED\n";
        return;
    }

    // Takes the list by value and drops every entry with the chosen credential ID, so the same
    // filter can be applied to the list both before and after approval.
    auto others = [&](std::vector<PasskeyEntry> passkeys) {
        std::erase_if(passkeys, [&](const PasskeyEntry& passkey) { return passkey.credentialID == credentialID; });
        return passkeys;
    };
    // The approval proves the user holds a passkey that stays, and that its wrap opens.
    approvedPassword(services, manifestPath, volume, others(enrolled)).wipe();
    // The list is rebuilt from volume.manifest because the approval may have settled a password
    // change and replaced the entries.
    std::vector<PasskeyEntry> staying = others(enrolledPasskeys(volume.manifest));
    Manifest after = withPasskeys(volume.manifest, staying);
    ManifestCopyServices copyServices = copyServicesOf(services);
    replaceManifestCopies(copyServices, volume.copies, volume.manifest, after);

    services.out << "PASSKEY REMOVED\n" << "Credential: " << credentialID << '\n';
    printPasskeyCount(services.out, after);
    services.out << "A copy of the manifest saved before still opens " << name
                 << " with that passkey; rotate-password makes such copies useless.\n";
}

// Reads only the given file. It does not finish interrupted changes, look for the volume or other
// copies, or run a ceremony.
void runListPasskeys(Files& files, std::ostream& out, const std::string& manifestPath)
{
    Manifest manifest = acceptPasskeyVolumeManifest(readManifest(files, manifestPath));
    std::vector<PasskeyEntry> passkeys = enrolledPasskeys(manifest);
    checkPasskeyFields(passkeys);
    out << "PASSKEYS\n";
    for (const PasskeyEntry& passkey : passkeys) {
        out << passkey.credentialID << ' ' << printable(passkey.createdAt);
        if (passkey.label)
            out << ' ' << *passkey.label;
        out << '\n';
    }
    if (manifest.pendingPasskeys)
        out << "A password change of " << manifest.volumeName.value()
            << " was cut short; the next unlock settles it.\n";
}

// m_browserServices is declared before m_browser, so it is already built when m_browser takes a
// reference to it. Copying is deleted for the same reason: a copy's m_browser would still point
// into the original.
PlatformPasskeyCeremonies::PlatformPasskeyCeremonies(Platform& platform)
    : m_platform(platform)
    , m_browserServices(browserCeremonyServices(platform))
    , m_native(nativePasskeyCeremonies(platform.mainLoop, platform.ui, platform.passkeys))
    , m_browser(browserPasskeyCeremonies(m_browserServices))
{
}

PasskeyCommandServices PlatformPasskeyCeremonies::services()
{
    // The returned references point into the platform and into this object's ceremonies. They stay
    // valid only while this object lives.
    return {m_platform.tools, m_platform.files, m_platform.paths, m_platform.out, m_platform.ui,
            m_platform.mainLoop.clock(), *m_native, *m_browser};
}

void addPasskeyCommand(Platform& platform, const CommandArguments& arguments)
{
    PlatformPasskeyCeremonies ceremonies(platform);
    PasskeyCommandServices services = ceremonies.services();
    runAddPasskey(services, arguments["MANIFEST"]);
}

void removePasskeyCommand(Platform& platform, const CommandArguments& arguments)
{
    PlatformPasskeyCeremonies ceremonies(platform);
    PasskeyCommandServices services = ceremonies.services();
    runRemovePasskey(services, arguments["MANIFEST"], arguments["CREDENTIAL_ID"]);
}

void listPasskeysCommand(Platform& platform, const CommandArguments& arguments)
{
    runListPasskeys(platform.files, platform.out, arguments["MANIFEST"]);
}

}
