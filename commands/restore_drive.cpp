/*
 * Restores a backup folder onto a native encrypted APFS volume. The source is first checked
 * against its SHA-256 receipt, and the locked volume is then unlocked with its password. The
 * folder is copied into a new Backups directory on it and synced, then checked again against the
 * same receipt, and its totals must match the source's exactly. The receipt is staged on the
 * volume, which is then locked again; a relock guard also locks it if any step after unlocking
 * throws. Paths are compared by where they really lead, so the source can neither hold the
 * volume's mount nor lie inside it.
 */
#include "commands/restore_drive.h"

#include "commands/agent_unlock_window.h"
#include "commands/receipt.h"
#include "common/errors.h"
#include "common/on_failure.h"
#include "common/path_text.h"
#include "disk/system_tools.h"
#include "enrolment/manifest_rules.h"
#include "platform/platform.h"

namespace ferrolatch {

namespace {

// Backups up to this many bytes get the fixed margin below; larger ones get a twentieth of their
// size.
constexpr std::int64_t smallBackupLimit = 1'342'177'279;
constexpr std::int64_t smallBackupMargin = 64 * 1024 * 1024;
constexpr const char* restoreDirectoryName = "Backups";
constexpr const char* stagedReceiptName = "staged-backup.sha256";
constexpr double copyProgressInterval = 0.5; // seconds

bool within(const std::string& path, const std::string& folder)
{
    // Compares whole names: "/a/b/c" is within "/a/b", "/a/bc" is not, and every path is within
    // "/".
    return folder == "/" || path == folder || path.starts_with(folder + "/");
}

// Where a path really leads, links resolved; the path itself when it leads nowhere yet.
std::string realPath(Files& files, const std::string& path)
{
    return files.resolvedPath(path).value_or(path);
}

struct RestoreSource {
    std::string given;    // as the user named it, normalised
    std::string resolved; // the folder it leads to: what is verified and copied
};

RestoreSource resolveSource(Files& files, Paths& paths, const std::string& sourceDirectory)
{
    // The given path stays for messages, while the resolved one is what is verified, copied and
    // compared.
    RestoreSource source {lexicallyNormalizedPath(sourceDirectory), {}};
    std::optional<std::string> resolved = files.resolvedPath(source.given);
    std::optional<FileAttributes> attributes = resolved ? files.attributes(*resolved) : std::nullopt;
    if (!attributes || attributes->type != FileAttributes::Type::Directory)
        throw ProofError("receipt root is not a directory: " + source.given);
    source.resolved = *resolved;
    // The volume will be mounted below the volumes folder: a source that
    // holds it would be copied into itself.
    if (within(realPath(files, paths.systemFile("/Volumes")), source.resolved))
        throw ProofError(restoreSourceHoldsDestinationMessage + source.given);
    return source;
}

// The bytes written to the volume since the copy began, as its free space tells.
void showCopyProgress(RestoreProgress& progress, Files& files, const std::string& mount, std::uint64_t freeBefore,
                      const ReceiptTotals& totals)
{
    disregardingFailure([&] {
        // Unknown free space counts as no change, giving 0 copied. Example: 10 GB free before and
        // 7 GB now shows 3 GB, capped at the receipt's total.
        std::uint64_t freeNow = files.freeSpace(mount).value_or(freeBefore);
        auto copied = static_cast<std::int64_t>(freeBefore > freeNow ? freeBefore - freeNow : 0);
        progress.copying(totals.entries, std::min(copied, totals.bytes), totals.bytes);
    });
}

ReceiptTotals verifyShowingProgress(Files& files, const std::string& receiptPath, const std::string& root,
                                    RestoreProgress* progress, const char* what, std::int64_t totalBytes = -1)
{
    // Without a visible progress display, verification runs without a progress callback.
    if (!progress || !progress->visible())
        return verifyReceipt(files, receiptPath, root);
    progress->begin();
    // Ends the display if verification throws; on success it is dismissed and ended once below.
    auto clear = onFailure([&] { progress->end(); });
    ReceiptTotals totals = verifyReceipt(files, receiptPath, root, [&](const ReceiptProgress& reached) {
        progress->verifying(what, reached, totalBytes);
    });
    clear.dismiss();
    progress->end();
    return totals;
}

// The steps that run while the volume is unlocked; the caller locks it again
// if any of them fails.
void copyAndVerify(DriveVolumeServices& services, const APFSVolume& volume, const RestoreSource& source,
                   const std::string& receiptPath, const ReceiptTotals& sourceTotals, RestoreProgress* progress)
{
    std::string mount = mountPoint(services.tools, volume.device);
    std::string realMount = realPath(services.files, mount);
    // Checked again now that the mount point is known, in both directions, by the real paths.
    if (within(source.resolved, realMount) || within(realMount, source.resolved))
        throw ProofError(restoreSourceHoldsDestinationMessage + source.given);
    std::string destination = mount + "/" + restoreDirectoryName;
    if (services.files.exists(destination))
        throw ProofError("refusing to replace existing restore directory at " + destination);

    // Free space that cannot be read counts as 0, so the space check refuses.
    std::uint64_t available = services.files.freeSpace(mount).value_or(0);
    std::int64_t needed = requiredRestoreSpace(sourceTotals.bytes);
    if (needed < 0 || available < static_cast<std::uint64_t>(needed))
        throw ProofError("encrypted volume does not have enough free space for a verified restore");

    services.out << "COPYING VERIFIED SOURCE TO " << destination << '\n';
    if (progress && progress->visible()) {
        services.out.flush();
        progress->begin();
        auto clear = onFailure([&] { progress->end(); });
        runToolWatched(services.tools, tools::ditto, {source.resolved, destination}, [&] {
            showCopyProgress(*progress, services.files, mount, available, sourceTotals);
        }, copyProgressInterval);
        clear.dismiss();
        progress->end();
    } else {
        runTool(services.tools, tools::ditto, {source.resolved, destination});
    }
    // Flushes the copy to disk before it is read back for verification.
    runTool(services.tools, tools::sync, {});

    services.out << "VERIFYING DESTINATION RECEIPT\n";
    services.out.flush();
    // The entry count and byte total must both equal the source's; a verified copy with a file
    // missing or extra is still refused.
    if (verifyShowingProgress(services.files, receiptPath, destination, progress, "Verifying the copy", sourceTotals.bytes)
        != sourceTotals)
        throw ProofError("destination receipt totals differ from the verified source");

    // Leaves a copy of the receipt on the volume beside the restored folder.
    services.files.writeFileAtomically(mount + "/" + stagedReceiptName, services.files.readFile(receiptPath));
    runTool(services.tools, tools::sync, {});
    lockAPFSVolume(services.tools, volume.device);
}

}

std::int64_t requiredRestoreSpace(std::int64_t sourceBytes)
{
    // Example: 1,000,000 bytes gets the 67,108,864-byte margin and needs 68,108,864; 2,000,000,000
    // bytes gets 100,000,000 and needs 2,100,000,000.
    std::int64_t margin = sourceBytes <= smallBackupLimit ? smallBackupMargin : sourceBytes / 20;
    // A total this large cannot fit anywhere; saturating keeps the comparison honest.
    if (sourceBytes > INT64_MAX - margin)
        return INT64_MAX;
    return sourceBytes + margin;
}

void runRestoreDrive(DriveVolumeServices& services, const std::string& manifestPath, const std::string& sourceDirectory,
                     const std::string& receiptPath, RestoreProgress* progress)
{
    Manifest manifest = loadSettledNativeVolumeManifest(services, manifestPath);

    services.out << "VERIFYING SOURCE RECEIPT\n";
    services.out.flush();
    RestoreSource source = resolveSource(services.files, services.paths, sourceDirectory);
    ReceiptTotals sourceTotals =
        verifyShowingProgress(services.files, receiptPath, source.resolved, progress, "Verifying the backup");
    services.out << "SOURCE VERIFIED \u2014 " << sourceTotals.entries << " files, " << sourceTotals.bytes
                 << " bytes\n";

    // Without a volume UUID, the manifest has no attached volume to find.
    if (!manifest.volumeUUID)
        throw ProofError("the native Ferrolatch APFS volume is not attached");
    APFSVolume volume = findManifestVolume(services.tools, manifest);
    if (!volume.encrypted || !volume.locked)
        throw ProofError("the native Ferrolatch APFS volume must be encrypted and locked before restore");

    // Zeroed by its destructor on every way out.
    SecretBytes password = unlockingPassword(services, manifestPath, manifest, volume);
    unlockAPFSVolumeBesideAgent(services.channels, services.tools, volume, password);
    password.wipe(); // not needed again: nothing is left to zero later
    {
        // From the unlock on, any failure locks the volume again; copyAndVerify locks it itself on
        // success, so the guard is dismissed then.
        auto relock = onFailure([&] { lockAPFSVolume(services.tools, volume.device); });
        copyAndVerify(services, volume, source, receiptPath, sourceTotals, progress);
        relock.dismiss();
    }

    services.out << "RESTORE PASSED\n"
                 << "Copied and re-verified " << sourceTotals.entries
                 << " files, then re-locked the encrypted volume.\n";
}

void restoreDriveCommand(Platform& platform, const CommandArguments& arguments)
{
    DriveVolumeServices services = driveVolumeServices(platform);
    RestoreProgress progress(platform.progress, platform.mainLoop.clock());
    runRestoreDrive(services, arguments["MANIFEST"], arguments["SOURCE_DIR"], arguments["SHA256_RECEIPT"], &progress);
}

}
