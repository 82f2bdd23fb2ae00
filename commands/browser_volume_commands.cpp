/*
 * Provides the browser-ceremony commands for a physical APFS volume: enrolling a new encrypted
 * volume, unlocking it as a proof, and copying its recovery password to the clipboard. Each reads
 * a manifest, finds the attached volume whose UUID matches the manifest's, and uses the passkey
 * PRF output to seal or open the volume password. obtainBrowserVolumePassword is shared with the
 * recovery commands and requires an encrypted, locked volume with no unsettled password change
 * before any prompt. While a mounted volume is being written or checked, an onFailure guard locks
 * it again if a step throws, and plaintext passwords are wiped once the volume is locked.
 */
#include "commands/browser_commands.h"

#include "commands/agent_unlock_window.h"
#include "commands/drive_layout.h"
#include "commands/passkey_ceremonies.h"
#include "commands/password_change.h"
#include "common/constants.h"
#include "common/errors.h"
#include "common/on_failure.h"
#include "crypto/base64url.h"
#include "crypto/password_wrap.h"
#include "crypto/random.h"
#include "disk/apfs_inventory.h"
#include "disk/system_tools.h"
#include "disk/volume_files.h"
#include "enrolment/manifest.h"
#include "enrolment/manifest_rules.h"
#include "enrolment/passkey_set.h"
#include "enrolment/volume_uuid.h"
#include "platform/platform.h"
#include "recovery/passwords_handoff.h"
#include "recovery/secret_clipboard.h"

#include <algorithm>

namespace ferrolatch {

namespace {

APFSVolume findEnrolledVolume(ToolRunner& tools, const Manifest& manifest)
{
    std::vector<APFSVolume> volumes = listAPFSVolumes(tools);
    // Compared through sameVolumeUUID rather than plain string equality; a manifest without a UUID
    // is compared as an empty string, and the first matching row is returned.
    auto found = std::find_if(volumes.begin(), volumes.end(),
                              [&](const APFSVolume& volume) { return sameVolumeUUID(volume.uuid, manifest.volumeUUID.value_or("")); });
    if (found == volumes.end())
        throw ProofError("the enrolled APFS volume is not attached");
    return *found;
}

}

BrowserVolumePassword obtainBrowserVolumePassword(BrowserCeremonyServices& ceremony, Files& files, ToolRunner& tools,
                                                  const std::string& manifestPath)
{
    Manifest manifest = acceptBrowserRecoveryManifest(readManifest(files, manifestPath));
    APFSVolume volume = findEnrolledVolume(tools, manifest);
    // Checked before any ceremony, so the recovery flows read a password only for a volume that is
    // still encrypted and locked.
    if (!volume.encrypted || !volume.locked)
        throw ProofError("the enrolled APFS volume must be encrypted and locked");
    // Runs before the ceremony, so an unsettled change is refused without a passkey prompt.
    refuseUnsettledPasswordChange(manifest);
    // volumeName and volumeUUID are read with value(), which throws std::bad_optional_access if
    // either is absent from the manifest.
    return {unwrapThroughBrowser(ceremony, manifest).current, manifest.volumeName.value(), manifest.volumeUUID.value()};
}

void enrollVolumeCommand(Platform& platform, const CommandArguments& arguments)
{
    const std::string& container = arguments["CONTAINER"];
    const std::string& name = arguments["NAME"];
    const std::string& volumeManifestPath = arguments["VOLUME_MANIFEST"];
    // The output path is checked before the credential manifest is read and before any prompt or
    // disk change.
    ensureManifestPathFree(platform.files, volumeManifestPath);
    Manifest credentialManifest = acceptBrowserCredentialManifest(readManifest(platform.files, arguments["CREDENTIAL_MANIFEST"]));

    SecretBytes salt = randomBytes(prfSaltSize);
    BrowserCeremonyServices ceremony = browserCeremonyServices(platform);
    // Unlike image enrolment, this runs the unlock ceremony against an existing credential's ID
    // with a fresh salt, so each volume gets its own PRF output from the same passkey.
    BrowserReply reply = runBrowserCeremony(ceremony, "unlock", salt.bytes(), credentialManifest.credentialID);
    NewPasswordWrap wrap = wrapNewPassword(reply.prfOutput, salt.bytes(), localRelyingPartyID, reply.credentialID);
    reply.prfOutput.wipe();
    SecretBytes password = std::move(wrap.password);

    // Returns the new volume's inventory row, encrypted and unlocked.
    APFSVolume volume = createEncryptedVolume(platform.tools, container, name, password);
    std::string mount = mountPoint(platform.tools, volume.device);
    {
        // Armed before the marker is written: if writing, hiding or syncing throws, the volume is
        // locked before the error leaves; dismissing after the explicit lock keeps it from locking
        // twice.
        auto relock = onFailure([&] { runTool(platform.tools, tools::diskutil, {"apfs", "lockVolume", volume.device}); });
        std::string markerPath = mount + "/" + std::string(proofMarkerName);
        platform.files.writeFileAtomically(markerPath, std::string(proofMarkerText));
        protectHiddenFile(platform.files, markerPath);
        // Flushes the marker to the volume before it is locked.
        runTool(platform.tools, tools::sync, {});
        runTool(platform.tools, tools::diskutil, {"apfs", "lockVolume", volume.device});
        relock.dismiss();
    }
    // Wiped only after the volume is locked; on an earlier throw the SecretBytes destructor zeroes
    // it.
    password.wipe();

    Manifest manifest = enrollmentManifest(localRelyingPartyID, reply.credentialID, salt.bytes(),
                                           std::move(wrap.wrappedPassword),
                                           manifestTimestamp(platform.mainLoop.clock().date()), browserVolumeKind);
    // The inventory UUID and name tie the manifest to this volume; later commands find it again by
    // that UUID.
    manifest.volumeUUID = volume.uuid;
    manifest.volumeName = volume.name;
    // Written last, after the volume has been marked and locked.
    writeNewManifest(platform.files, manifest, volumeManifestPath);

    platform.out << "USB ENROLL PROOF PASSED\n"
                 << "Created and locked encrypted APFS volume: " << volume.name << " (" << volume.uuid << ")\n"
                 << "Created non-secret wrap manifest: " << volumeManifestPath << '\n';
}

void unlockVolumeCommand(Platform& platform, const CommandArguments& arguments)
{
    Manifest manifest = acceptBrowserVolumeManifest(readManifest(platform.files, arguments["VOLUME_MANIFEST"]));
    APFSVolume volume = findEnrolledVolume(platform.tools, manifest);
    if (!volume.encrypted || !volume.locked)
        throw ProofError("the enrolled APFS volume is not encrypted and locked");

    BrowserCeremonyServices ceremony = browserCeremonyServices(platform);
    // These copy services let settledPassword finish a cut-short password change across the
    // manifest's copies before it returns the password.
    ManifestCopyServices copies {platform.tools, platform.files, platform.paths, platform.out};
    // Zeroed by its destructor on failure.
    SecretBytes password =
        settledPassword(copies, arguments["VOLUME_MANIFEST"], manifest, volume, unwrapThroughBrowser(ceremony, manifest));
    // The channels let a running agent be asked to allow the mount; the password is wiped right
    // after, and on a throw here its destructor zeroes it.
    unlockAPFSVolumeBesideAgent(platform.channels, platform.tools, volume, password);
    password.wipe();

    // Armed after the unlock, so a failure finding the mount point or the proof marker locks the
    // volume before the error leaves.
    auto relock = onFailure([&] { lockAPFSVolume(platform.tools, volume.device); });
    std::string mount = mountPoint(platform.tools, volume.device);
    ensureProofMarker(platform.files, platform.log, mount);
    lockAPFSVolume(platform.tools, volume.device);
    relock.dismiss();

    platform.out << "USB UNLOCK PROOF PASSED\n"
                 << "The passkey-derived unwrap mounted, verified, and re-locked the physical encrypted APFS volume.\n";
}

void copyRecoveryCommand(Platform& platform, const CommandArguments& arguments)
{
    BrowserCeremonyServices ceremony = browserCeremonyServices(platform);
    BrowserVolumePassword obtained =
        obtainBrowserVolumePassword(ceremony, platform.files, platform.tools, arguments["VOLUME_MANIFEST"]);
    TerminalHandoffServices handoff {platform.out, platform.input, platform.pasteboard, platform.tools};
    // The handoff runs as the body of runSecretClipboardFlow, which is also given the interruption
    // source, pasteboard and output.
    runSecretClipboardFlow(platform.interruption, platform.pasteboard, platform.out, [&] {
        terminalPasswordsHandoff(handoff, obtained.password, obtained.volumeName, obtained.volumeUUID);
    });
}

}
