/*
 * Runs the native everyday drive commands: a proof unlock, a mount, and a lock of the APFS volume
 * a native manifest names, with the passkey prompt shown through AuthenticationServices.
 * driveVolumeServices wires the platform into DriveVolumeServices, whose unwrap callback shows the
 * native prompt; the run functions take only those services, so drive setup can call
 * runNativeUnlockVolume with services it builds itself. Unlock and mount first settle any
 * cut-short manifest change, find the volume by UUID, obtain the password through
 * unlockingPassword and open it with unlockAndMount, which relocks if no mount point is found.
 * Lock needs no passkey and reads the manifest without settling it.
 */
#include "commands/drive_commands.h"

#include "ceremony/native_passkey_ceremony.h"
#include "commands/agent_unlock_window.h"
#include "commands/password_change.h"
#include "common/errors.h"
#include "common/on_failure.h"
#include "disk/volume_files.h"
#include "enrolment/manifest_rules.h"
#include "enrolment/volume_uuid.h"
#include "platform/platform.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace ferrolatch {

namespace {

// Unlocks and returns the mount point; a volume that unlocked but did not
// mount is locked again before the error leaves.
std::string unlockAndMount(DriveVolumeServices& services, const APFSVolume& volume, const SecretBytes& password)
{
    // The channels let a running agent be asked to allow the unlocked volume to mount.
    unlockAPFSVolumeBesideAgent(services.channels, services.tools, volume, password);
    // Armed only once the unlock succeeded and dismissed once a mount point is found, so a caller
    // that fails later must arm its own guard.
    auto relock = onFailure([&] { lockAPFSVolume(services.tools, volume.device); });
    std::string mount = mountPoint(services.tools, volume.device);
    relock.dismiss();
    return mount;
}

void printMounted(std::ostream& out, const char* headline, const std::string& mount)
{
    out << headline << '\n' << "Mount point: " << mount << '\n';
}

}

DriveVolumeServices driveVolumeServices(Platform& platform)
{
    return {platform.tools, platform.files, platform.log, platform.paths, platform.workspace, platform.out,
            [&platform](const Manifest& manifest) {
                // The lambda keeps a reference to platform; each call runs one native passkey
                // prompt for the given manifest.
                return unwrapPasswordsWithPasskey(platform.mainLoop, platform.ui, platform.passkeys, manifest);
            },
            platform.channels};
}

APFSVolume findManifestVolume(ToolRunner& tools, const Manifest& manifest)
{
    std::vector<APFSVolume> volumes = listAPFSVolumes(tools);
    auto found = std::find_if(volumes.begin(), volumes.end(),
                              [&](const APFSVolume& volume) { return sameVolumeUUID(volume.uuid, manifest.volumeUUID.value_or("")); });
    if (found == volumes.end())
        throw ProofError("the native Ferrolatch APFS volume is not attached");
    return *found;
}

namespace {

ManifestCopyServices copyServicesOf(DriveVolumeServices& services)
{
    return {services.tools, services.files, services.paths, services.out};
}

}

Manifest loadSettledNativeVolumeManifest(DriveVolumeServices& services, const std::string& manifestPath)
{
    Manifest manifest = loadNativeVolumeManifest(services.files, manifestPath);
    ManifestCopyServices copies = copyServicesOf(services);
    // True when an interrupted change was finished; the copies on disk then differ from what was
    // read, so the manifest is loaded again and callers see the settled record.
    if (finishInterruptedManifestChange(copies, manifest))
        manifest = loadNativeVolumeManifest(services.files, manifestPath);
    return manifest;
}

SecretBytes unlockingPassword(DriveVolumeServices& services, const std::string& manifestPath, Manifest& manifest,
                              const APFSVolume& volume)
{
    ManifestCopyServices copies = copyServicesOf(services);
    // services.unwrap runs the passkey prompt first; settledPassword may then update manifest,
    // which is why it is taken by non-const reference.
    return settledPassword(copies, manifestPath, manifest, volume, services.unwrap(manifest));
}

void runNativeUnlockVolume(DriveVolumeServices& services, const std::string& manifestPath)
{
    Manifest manifest = loadSettledNativeVolumeManifest(services, manifestPath);
    APFSVolume volume = findManifestVolume(services.tools, manifest);
    // Refused before any prompt: the proof needs a locked volume to show that the unlock works.
    if (!volume.encrypted || !volume.locked)
        throw ProofError("the native Ferrolatch APFS volume must be encrypted and locked");

    // Zeroed by its destructor on every failure below.
    SecretBytes password = unlockingPassword(services, manifestPath, manifest, volume);
    // From here a throw zeroes password through its destructor; unlockAndMount relocks on its own
    // failure, and the guard below covers the marker check.
    std::string mount = unlockAndMount(services, volume, password);
    auto relock = onFailure([&] { lockAPFSVolume(services.tools, volume.device); });
    ensureProofMarker(services.files, services.log, mount);
    lockAPFSVolume(services.tools, volume.device);
    relock.dismiss();

    services.out << "NATIVE USB UNLOCK PROOF PASSED\n"
                 << "AuthenticationServices mounted, verified, and re-locked the encrypted APFS volume.\n";
    // Wiped last, after the volume is locked and the success lines are written.
    password.wipe();
}

void runMountDrive(DriveVolumeServices& services, const std::string& manifestPath)
{
    Manifest manifest = loadSettledNativeVolumeManifest(services, manifestPath);
    APFSVolume volume = findManifestVolume(services.tools, manifest);
    // Only encryption is required: a locked volume is unlocked, an unlocked one is used as found.
    if (!volume.encrypted)
        throw ProofError("the native Ferrolatch APFS volume is not encrypted");

    if (volume.locked) {
        SecretBytes password = unlockingPassword(services, manifestPath, manifest, volume);
        // No relock guard is armed after this mount; the volume stays mounted both on success and
        // if the marker, icon or report step throws.
        std::string mount = unlockAndMount(services, volume, password);
        ensureProofMarker(services.files, services.log, mount);
        setVolumeIcon(services.files, services.paths, services.workspace, services.log, mount);
        printMounted(services.out, "DRIVE MOUNTED", mount);
        password.wipe();
        return;
    }

    // Already unlocked: no prompt, and an unmounted volume is left as it is.
    std::string mount = mountPoint(services.tools, volume.device);
    // Marker and icon are repaired on an already unlocked volume too, without asking for a
    // passkey.
    ensureProofMarker(services.files, services.log, mount);
    setVolumeIcon(services.files, services.paths, services.workspace, services.log, mount);
    printMounted(services.out, "DRIVE ALREADY MOUNTED", mount);
}

void runLockDrive(DriveVolumeServices& services, const std::string& manifestPath)
{
    // Loaded without finishing an interrupted change, since no wrap is opened to lock a volume.
    Manifest manifest = loadNativeVolumeManifest(services.files, manifestPath);
    APFSVolume volume = findManifestVolume(services.tools, manifest);
    if (!volume.encrypted)
        throw ProofError("the native Ferrolatch APFS volume is not encrypted");
    // An already locked volume is reported and left alone, so repeating the command still
    // succeeds.
    if (volume.locked) {
        services.out << "DRIVE ALREADY LOCKED\n";
        return;
    }
    lockAPFSVolume(services.tools, volume.device);
    services.out << "DRIVE LOCKED\n";
}

void nativeUnlockVolumeCommand(Platform& platform, const CommandArguments& arguments)
{
    DriveVolumeServices services = driveVolumeServices(platform);
    // Each of these handlers reads only the MANIFEST argument.
    runNativeUnlockVolume(services, arguments["MANIFEST"]);
}

void mountDriveCommand(Platform& platform, const CommandArguments& arguments)
{
    DriveVolumeServices services = driveVolumeServices(platform);
    runMountDrive(services, arguments["MANIFEST"]);
}

void lockDriveCommand(Platform& platform, const CommandArguments& arguments)
{
    DriveVolumeServices services = driveVolumeServices(platform);
    runLockDrive(services, arguments["MANIFEST"]);
}

}
