/*
 * Decides which of two passwords a volume holds after a password change was cut short, and makes
 * every manifest copy agree with the answer. settledPassword asks the volume only when
 * pendingPasskeys is set. It tries the current password first, which rolls the change back if it
 * opens, and the pending one second, which finishes the change. The chosen record is written to
 * all copies through settle before the password is returned.
 */
#include "commands/password_change.h"

#include "common/errors.h"

namespace ferrolatch {

namespace {

std::string nameOf(const Manifest& manifest)
{
    // Falls back from the volume name to its UUID, and then to "the volume", so a message can be
    // built even when both are missing.
    return manifest.volumeName.value_or(manifest.volumeUUID.value_or("the volume"));
}

void settle(ManifestCopyServices& services, const std::string& manifestPath, Manifest& manifest, Manifest settled)
{
    // Copies are found with the record as it stands, before it is replaced, because
    // replaceManifestCopies needs both the old and the settled record.
    ManifestCopies copies = findManifestCopies(services, manifestPath, manifest);
    replaceManifestCopies(services, copies, manifest, settled);
    manifest = std::move(settled);
}

}

SecretBytes settledPassword(ManifestCopyServices& services, const std::string& manifestPath, Manifest& manifest,
                            const APFSVolume& volume, OpenedWraps wraps)
{
    if (!manifest.pendingPasskeys)
        return std::move(wraps.current);
    // The current password is tried first. If the volume still opens with it, the new password
    // never reached the volume, and the change is rolled back.
    if (verifyAPFSVolumePassword(services.tools, volume.device, wraps.current)) {
        settle(services, manifestPath, manifest, abandonedPasswordChange(manifest));
        services.out << "Rolled back the interrupted password change of " << nameOf(manifest)
                     << ": it still opens with the password it had before.\n";
        return std::move(wraps.current);
    }
    if (wraps.pending && verifyAPFSVolumePassword(services.tools, volume.device, *wraps.pending)) {
        settle(services, manifestPath, manifest, finishedPasswordChange(manifest));
        services.out << "Finished the interrupted password change of " << nameOf(manifest)
                     << ": it opens with its new password now, and recovery copies made before no longer do.\n";
        return std::move(*wraps.pending);
    }
    // A passkey with no pending wrap was left out of the new password's set. It can only have
    // opened the old password, which the volume no longer takes.
    if (!wraps.pending)
        throw ProofError("this passkey was dropped when the password of " + nameOf(manifest)
                         + " was replaced; use another of its passkeys");
    throw ProofError("neither the old nor the new password opens " + nameOf(manifest));
}

void refuseUnsettledPasswordChange(const Manifest& manifest)
{
    if (manifest.pendingPasskeys)
        throw ProofError("the password change of " + nameOf(manifest)
                         + " was cut short; unlock the drive once to settle it, then try again");
}

}
