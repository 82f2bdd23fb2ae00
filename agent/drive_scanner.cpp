/*
 * Finds drive manifests on the mounted volumes and unlocks each drive at most once per insertion,
 * through a child instance of the program that runs off the main loop. scan() first drops attempts
 * for drives no longer listed, then passes each manifest not yet attempted to scanManifest, which
 * checks it, hides its bootstrap volume and queues an Unlock. startNextUnlock runs the head of
 * m_waiting only while m_current is empty. The child's end is posted to the main loop and lands in
 * unlockFinished, which opens the unlocked volume and starts the next one. m_attempted, m_waiting
 * and m_current are the state these steps share.
 */
#include "agent/drive_scanner.h"

#include "agent/drive_discovery.h"
#include "agent/own_app_bundle.h"
#include "commands/agent_unlock_window.h"
#include "common/errors.h"
#include "common/on_failure.h"
#include "common/path_text.h"
#include "common/percent_encoding.h"
#include "disk/apfs_inventory.h"
#include "enrolment/manifest.h"
#include "enrolment/manifest_rules.h"
#include "enrolment/volume_uuid.h"

#include <algorithm>
#include <chrono>

namespace ferrolatch {

namespace {

std::string directoryURL(const std::string& path)
{
    std::string url = "file://" + percentEncoded(path, "/");
    if (url.back() != '/')
        url += '/';
    return url;
}

// A drive is known by its bootstrap volume: by the UUID the listing reports,
// else by where it is mounted.
std::string insertionKey(const std::vector<MountedVolumeInfo>& listing, const std::string& volumePath)
{
    // Both sides are normalized lexically, so two spellings of the same mount path compare equal.
    std::string wanted = lexicallyNormalizedPath(volumePath);
    for (const MountedVolumeInfo& volume : listing) {
        // Relative or empty paths cannot match. A matching entry with no UUID, or with one that
        // does not canonicalize, does not end the search: the loop looks on for another entry at
        // the same path.
        if (volume.path.empty() || volume.path.front() != '/' || lexicallyNormalizedPath(volume.path) != wanted)
            continue;
        if (std::optional<std::string> uuid = volume.uuid ? canonicalVolumeUUID(*volume.uuid) : std::nullopt)
            return *uuid;
    }
    // With no usable UUID the key is the path: a volume at /Volumes/Boot that has no UUID gets the
    // key "path:/Volumes/Boot".
    return "path:" + wanted;
}

}

// One child's unlock: the queued request, the child itself, the guard's explicit-unlock window and
// the timer that closes that window. The main loop and the background task share it through
// shared_ptr. The background side writes only outcome or launchFailure.
struct DriveScanner::Running {
    Unlock unlock;
    OwnAppBundleChild child;
    FerrolatchMountGuard::ExplicitUnlock window;
    // Closes the window after longestWindow even while the child still runs. unlockFinished
    // cancels it.
    std::shared_ptr<DelayedTask> windowDeadline;
    // Written by the child's thread before its end is posted, read after.
    ToolOutcome outcome;
    // Set instead of outcome when running the child threw.
    std::optional<std::string> launchFailure;
};

DriveScanner::DriveScanner(Platform& platform, FerrolatchMountGuard& guard, VolumePromptSuppression& suppression,
                           MenuController& menu, BackgroundWork& background, std::function<void()> unlockEnded)
    : m_platform(platform), m_guard(guard), m_suppression(suppression), m_menu(menu), m_background(background),
      m_unlockEnded(std::move(unlockEnded))
{
}

// Erasing the UUID key lets the next scan try this drive again. Keys built from a path ("path:…")
// are not affected here.
void DriveScanner::volumeAppeared(const std::string& uuid)
{
    m_attempted.erase(uuid);
}

void DriveScanner::forgetDepartedDrives(const StatusSnapshot& snapshot)
{
    // Keys are rebuilt exactly as scan() builds them, for every absolute mount path. An attempt is
    // therefore kept only while its bootstrap volume is still listed.
    std::set<std::string> present;
    for (const MountedVolumeInfo& volume : snapshot.mountedVolumes)
        if (!volume.path.empty() && volume.path.front() == '/')
            present.insert(insertionKey(snapshot.mountedVolumes, volume.path));
    std::erase_if(m_attempted, [&](const std::string& key) { return !present.contains(key); });
}

void DriveScanner::scan(Trigger trigger, const StatusSnapshot& snapshot)
{
    // A scan asked for while another one runs returns at once, without touching the status line.
    if (m_scanning)
        return;
    m_scanning = true;
    // Whatever happens below, the flag must not stay set: it would silence
    // every later scan and refresh.
    auto done = atScopeExit([this] { m_scanning = false; });

    // A requested scan forgets every attempt, so each drive present is tried again, unlocked ones
    // included.
    if (trigger == Trigger::Requested)
        m_attempted.clear();
    forgetDepartedDrives(snapshot);
    std::vector<std::string> manifests = discoverManifests(snapshot.mountedVolumes, m_platform.files);
    // When there are no manifests, the idle line is shown only if no unlock currently owns the
    // status line.
    if (manifests.empty()) {
        if (!unlocking())
            m_menu.setStatusLine(idleStatus(snapshot.promptSuppressionAvailable));
        return;
    }
    for (const std::string& manifest : manifests) {
        std::string key = insertionKey(snapshot.mountedVolumes, parentDirectory(manifest));
        // insert() returns false in .second when the key is already there: the drive was tried
        // during this insertion and is skipped.
        if (!m_attempted.insert(key).second)
            continue;
        try {
            scanManifest(manifest, snapshot, trigger);
        } catch (const DiskInspectionFailure& failure) {
            // Not the drive's fault: the next scan looks at it again.
            m_attempted.erase(key);
            // Any other failure keeps the key, so the drive waits until it is attached again or a
            // scan is requested.
            reportScanFailure(failure.what());
        } catch (const std::exception& failure) {
            reportScanFailure(failure.what());
        }
    }
}

void DriveScanner::scanManifest(const std::string& discovered, const StatusSnapshot& snapshot, Trigger trigger)
{
    // A failed inventory is raised as a DiskInspectionFailure, so scan() removes the key and lets
    // the next scan retry.
    if (snapshot.inventoryFailure)
        throw DiskInspectionFailure(*snapshot.inventoryFailure);
    // Nothing is hidden, registered or guarded before the manifest is known
    // to name a volume of its own drive, on a physical external disk.
    Manifest found = acceptNativeVolumeManifest(readManifest(m_platform.files, discovered));
    // The checks run in this order: the manifest names a native volume, the bootstrap volume is
    // identified, the named volume is on the same drive, and that drive is a physical external
    // disk. Any failure throws before anything changes.
    BootstrapVolume bootstrap =
        identifyBootstrapVolume(m_platform.tools, snapshot.mountedVolumes, snapshot.containers, discovered);
    acceptPhysicalExternalDisk(m_platform.tools, acceptDriveVolume(snapshot.containers, bootstrap, *found.volumeUUID));

    std::string manifestPath = hideBootstrapVolume(m_platform.tools, m_platform.files, bootstrap, discovered);
    // Known by its new place too, where the listing gives no UUID.
    m_attempted.insert(insertionKey(snapshot.mountedVolumes, parentDirectory(manifestPath)));
    // After hiding, the manifest is read again from its new path and checked against the drive
    // once more.
    Manifest manifest = loadNativeVolumeManifest(m_platform.files, manifestPath);
    acceptDriveVolume(snapshot.containers, bootstrap, *manifest.volumeUUID);
    std::string uuid = *canonicalVolumeUUID(*manifest.volumeUUID);
    // A drive already enrolled is registered and guarded now. An unknown drive only sets
    // registerWhenUnlocked (that is, !known) and waits for a successful unlock.
    bool known = snapshot.enrolled.contains(uuid);
    if (known) {
        registerDrive(m_platform.files, m_platform.paths, m_suppression, manifest);
        m_guard.addEnrolledVolume(uuid);
    }

    // Unlocked already, or a command of the user's is unlocking it: nothing
    // to ask, and no second Finder window.
    std::optional<APFSVolume> volume = snapshot.volume(uuid);
    // Only automatic scans skip unlocked volumes and volumes a user command is unlocking. A
    // requested scan queues them anyway.
    if (trigger == Trigger::Automatic && ((volume && !volume->locked) || m_guard.explicitUnlockInProgress(uuid)))
        return;
    // At most one request per UUID can be running or waiting at a time.
    if (queued(uuid))
        return;
    // The volume name falls back to the UUID for the status line.
    m_waiting.push_back({uuid, manifestPath, manifest.volumeName.value_or(uuid), !known, trigger});
    startNextUnlock();
}

bool DriveScanner::queued(const std::string& uuid) const
{
    return (m_current && m_current->unlock.uuid == uuid)
        || std::any_of(m_waiting.begin(), m_waiting.end(), [&](const Unlock& unlock) { return unlock.uuid == uuid; });
}

void DriveScanner::startNextUnlock()
{
    // This is a loop, so a request that fails to start is reported and the next waiting one is
    // tried straight away.
    while (!m_current && !m_waiting.empty()) {
        Unlock next = std::move(m_waiting.front());
        m_waiting.pop_front();
        try {
            // Arguments for the child: the "mount-drive" command and the normalized manifest path.
            std::vector<std::string> words {"mount-drive", lexicallyNormalizedPath(next.manifestPath)};
            auto running = std::make_shared<Running>(Running {next, OwnAppBundleChild(m_platform.paths, words), {}, {}, {}, {}});
            m_menu.setStatusLine("Unlocking " + next.name + "\u2026");
            // The guard's explicit-unlock window for this UUID is opened before the child starts.
            running->window = m_guard.beginExplicitUnlock(next.uuid);
            // Open for as long as a command's would be at most, however long
            // the child takes.
            std::weak_ptr<Running> expiring = running;
            running->windowDeadline = m_platform.mainLoop.postAfter(
                std::chrono::duration<double>(agent_channel::longestWindow).count(), [expiring] {
                    if (auto open = expiring.lock())
                        open->window.end();
                });
            m_current = running;
            ToolRunner& tools = m_platform.tools;
            // The weak pointer locks only while the scanner's m_self lives, so a child that ends
            // after the scanner is destroyed reports to no one.
            std::weak_ptr<DriveScanner*> scanner = m_self;
            m_background.run(
                [running, &tools] {
                    try {
                        running->outcome = running->child.run(tools);
                    } catch (const std::exception& failure) {
                        running->launchFailure = failure.what();
                    }
                },
                [running, scanner] {
                    if (auto alive = scanner.lock())
                        (*alive)->unlockFinished(running);
                });
        } catch (const std::exception& failure) {
            // Clears m_current if the failure came after it was set, so the loop can start the
            // next request.
            m_current.reset();
            reportScanFailure(failure.what());
        }
    }
}

void DriveScanner::unlockFinished(const std::shared_ptr<Running>& running)
{
    // Clears m_current only when this is still the current unlock.
    if (m_current == running)
        m_current.reset();
    // The deadline is cancelled and the window ended before any result is looked at, so the window
    // closes even when finishing fails.
    running->windowDeadline->cancel();
    running->window.end();
    try {
        // The child is finished even when it never ran, with an empty outcome, and the launch
        // error is then reported as a ProofError.
        if (running->launchFailure) {
            running->child.finish(m_platform.files, {});
            throw ProofError(*running->launchFailure);
        }
        running->child.finish(m_platform.files, std::move(running->outcome));
        openUnlocked(running->unlock);
    } catch (const std::exception& failure) {
        reportScanFailure(failure.what());
    }
    // The next unlock starts before unlockEnded runs, so the refresh it triggers still sees
    // unlocking() true while drives are queued.
    startNextUnlock();
    if (m_unlockEnded)
        m_unlockEnded();
}

void DriveScanner::openUnlocked(const Unlock& unlock)
{
    // The child may have settled the manifest; it must still name this volume.
    Manifest manifest = loadNativeVolumeManifest(m_platform.files, unlock.manifestPath);
    if (!sameVolumeUUID(*manifest.volumeUUID, unlock.uuid))
        throw ProofError("the manifest changed while the drive was unlocked");
    // Volumes are listed afresh, because the snapshot was taken before the unlock.
    std::vector<APFSVolume> volumes = listAPFSVolumes(m_platform.tools);
    auto unlocked = std::find_if(volumes.begin(), volumes.end(),
                                 [&](const APFSVolume& listed) { return sameVolumeUUID(listed.uuid, unlock.uuid); });
    if (unlocked == volumes.end())
        throw ProofError("unlocked volume disappeared");
    // A drive becomes this Mac's once its passkey opened it, not at first sight.
    if (unlock.registerWhenUnlocked) {
        registerDrive(m_platform.files, m_platform.paths, m_suppression, manifest);
        m_guard.addEnrolledVolume(unlock.uuid);
    }
    // The mount point of the unlocked device is opened as a directory URL through the workspace.
    std::string mounted = mountPoint(m_platform.tools, unlocked->device);
    m_menu.setTrayState(TrayState::Open);
    m_menu.setStatusLine("Mounted " + manifest.volumeName.value_or(unlock.name));
    m_platform.workspace.openURL(directoryURL(mounted));
}

void DriveScanner::reportScanFailure(const std::string& description)
{
    // Every failure sets the attention status line and shows a modal warning alert.
    m_menu.setStatusLine(std::string(attentionStatus));
    m_menu.showErrorAlert("Could not unlock this Ferrolatch disk", description);
}

}
