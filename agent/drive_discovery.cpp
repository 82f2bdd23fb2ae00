/*
 * Finds drive manifests on mounted volumes and checks that a found manifest may act on this Mac.
 * identifyBootstrapVolume pins the manifest's volume to an external partition device.
 * acceptDriveVolume requires the named volume to be an encrypted sibling in that container whose
 * UUID is seen only once. acceptPhysicalExternalDisk has diskutil confirm that the whole disk is
 * physical and external, and hideBootstrapVolume remounts the bootstrap volume hidden from Finder.
 * Refusals are ProofErrors, while a failure of diskutil to describe something becomes a
 * DiskInspectionFailure.
 */
#include "agent/drive_discovery.h"

#include "common/errors.h"
#include "common/on_failure.h"
#include "common/path_text.h"
#include "disk/localized_order.h"
#include "disk/property_list.h"
#include "disk/system_tools.h"
#include "enrolment/volume_uuid.h"

#include <algorithm>
#include <cerrno>
#include <regex>

namespace ferrolatch {

namespace {

// Joins with exactly one slash: "/Volumes/X" and "/Volumes/X/" both give "/Volumes/X/" followed by
// name.
std::string inside(const std::string& directory, std::string_view name)
{
    std::string path = directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// Matches whole identifiers only: "disk4s2" passes, while "disk4", "disk4s2s1" and "/dev/disk4s2"
// do not. The pattern is compiled once, on first use.
bool isPartitionIdentifier(const std::string& identifier)
{
    static const std::regex pattern("^disk[0-9]+s[0-9]+$");
    return std::regex_match(identifier, pattern);
}

// "disk4s2" -> "disk4"; empty for anything else.
std::string wholeDiskOf(const std::string& device)
{
    if (!isPartitionIdentifier(device))
        return {};
    // rfind finds the partition separator rather than the "s" of "disk": in "disk4s2" it is at
    // index 5, leaving "disk4".
    return device.substr(0, device.rfind('s'));
}

const MountedVolumeInfo& listedVolume(const std::vector<MountedVolumeInfo>& listing, const std::string& path)
{
    // Only absolute listed paths can match, with both sides compared after lexical normalization;
    // no match throws a PlatformError carrying ENOENT.
    std::string wanted = lexicallyNormalizedPath(path);
    for (const MountedVolumeInfo& volume : listing)
        if (!volume.path.empty() && volume.path.front() == '/' && lexicallyNormalizedPath(volume.path) == wanted)
            return volume;
    throw PlatformError::fromErrno(ENOENT, "could not read the volume's resource values at " + path);
}

const APFSContainer* containerHolding(const std::vector<APFSContainer>& containers, const std::string& device)
{
    for (const APFSContainer& container : containers)
        for (const APFSVolume& volume : container.volumes)
            if (volume.device == device)
                return &container;
    return nullptr;
}

std::string duplicateRefusal()
{
    return "a volume UUID of this disk belongs to another volume of this Mac as well";
}

// How many volumes of the inventory carry this UUID, in any letter case.
std::size_t sightings(const std::vector<APFSContainer>& containers, const std::string& canonicalUUID)
{
    std::size_t count = 0;
    // A volume whose UUID does not canonicalize never matches, so the count can be zero; callers
    // refuse only when it is more than one.
    for (const APFSContainer& container : containers)
        count += static_cast<std::size_t>(std::count_if(
            container.volumes.begin(), container.volumes.end(),
            [&](const APFSVolume& volume) { return canonicalVolumeUUID(volume.uuid) == canonicalUUID; }));
    return count;
}

// diskutil's description of a device or volume; its failure is the scan's
// trouble, not the drive's.
PlistValue describe(ToolRunner& tools, const std::string& target)
{
    std::string output;
    try {
        // Only a ProofError from running diskutil becomes a DiskInspectionFailure; a failure to
        // parse its output propagates as thrown.
        output = runTool(tools, tools::diskutil, {"info", "-plist", target});
    } catch (const ProofError& failure) {
        throw DiskInspectionFailure(failure.what());
    }
    return parsePropertyList(output);
}

// One whole disk behind every physical store of the container.
bool onOneWholeDisk(const APFSContainer& container)
{
    // An empty store list, a store that is not a partition, or stores on two whole disks all fail:
    // disk4s2 with disk4s3 passes, disk4s2 with disk5s2 does not.
    if (container.physicalStores.empty())
        return false;
    std::string disk = wholeDiskOf(container.physicalStores.front());
    return !disk.empty() && std::all_of(container.physicalStores.begin(), container.physicalStores.end(),
                                        [&](const std::string& store) { return wholeDiskOf(store) == disk; });
}

}

std::vector<std::string> discoverManifests(const std::vector<MountedVolumeInfo>& volumes, Files& files)
{
    std::vector<std::string> manifests;
    for (const MountedVolumeInfo& volume : volumes) {
        std::string candidate = inside(volume.path, bootstrapManifestName);
        try {
            if (files.exists(candidate))
                manifests.push_back(candidate);
        } catch (const std::exception&) {
            // A volume the user may not look into carries nothing for us; the others still count.
        }
    }
    // The stable sort keeps listing order for paths that the localized comparison treats as equal.
    std::stable_sort(manifests.begin(), manifests.end(), [](const std::string& left, const std::string& right) {
        return localizedStandardLess(left, right);
    });
    return manifests;
}

std::vector<std::string> discoverManifests(MountedVolumes& volumes, Files& files)
{
    std::vector<MountedVolumeInfo> mounted;
    try {
        // Hidden volumes are listed too, so a bootstrap volume already mounted nobrowse is still
        // found. A failed listing becomes an empty result.
        mounted = volumes.mountedVolumes(MountedVolumes::Hidden::Listed);
    } catch (const std::exception&) {
        mounted.clear();
    }
    return discoverManifests(mounted, files);
}

std::string bootstrapDeviceIdentifier(ToolRunner& tools, const std::string& volumePath)
{
    PlistValue info = describe(tools, volumePath);
    const PlistValue::Dictionary* dictionary = info.dictionary();
    const std::string* identifier = dictionary ? plistString(*dictionary, "DeviceIdentifier") : nullptr;
    std::optional<bool> internal = dictionary ? plistBoolean(*dictionary, "Internal") : std::nullopt;
    // Internal must be present and false: a missing Internal key is refused just as an internal
    // disk is, and so is a device that is not a partition.
    if (!identifier || !isPartitionIdentifier(*identifier) || internal != false)
        throw ProofError("could not identify the external bootstrap volume");
    return *identifier;
}

BootstrapVolume identifyBootstrapVolume(ToolRunner& tools, const std::vector<MountedVolumeInfo>& listing,
                                        const std::vector<APFSContainer>& containers, const std::string& manifestPath)
{
    BootstrapVolume bootstrap;
    // The manifest sits at the volume's root, so its parent directory is the mount location looked
    // up in the listing.
    bootstrap.path = parentDirectory(manifestPath);
    const MountedVolumeInfo& values = listedVolume(listing, bootstrap.path);
    // Anything but a reported false counts as internal and is refused, whereas browsable holds
    // unless the listing reports false.
    if (values.isInternal != false)
        throw ProofError("refusing to hide a bootstrap volume on internal storage");
    bootstrap.browsable = values.isBrowsable != false;

    std::optional<std::string> uuid = values.uuid ? canonicalVolumeUUID(*values.uuid) : std::nullopt;
    // When the listing gives no usable UUID, diskutil's description of the mount path names the
    // device instead.
    if (!uuid) {
        bootstrap.device = bootstrapDeviceIdentifier(tools, bootstrap.path);
        return bootstrap;
    }
    if (sightings(containers, *uuid) > 1)
        throw ProofError(duplicateRefusal());
    // After the duplicate check at most one volume matches; a UUID found nowhere in the inventory
    // leaves device empty and is refused below.
    for (const APFSContainer& container : containers)
        for (const APFSVolume& volume : container.volumes)
            if (canonicalVolumeUUID(volume.uuid) == uuid && isPartitionIdentifier(volume.device))
                bootstrap.device = volume.device;
    if (bootstrap.device.empty())
        throw ProofError("could not identify the external bootstrap volume");
    return bootstrap;
}

std::string acceptDriveVolume(const std::vector<APFSContainer>& containers, const BootstrapVolume& bootstrap,
                              const std::string& volumeUUID)
{
    const ProofError refusal("the manifest names a volume that is not an encrypted volume of its own Ferrolatch disk");
    const APFSContainer* container = containerHolding(containers, bootstrap.device);
    std::optional<std::string> wanted = canonicalVolumeUUID(volumeUUID);
    // The bootstrap device's container must sit on one whole disk, and the manifest's UUID must
    // canonicalize, or the manifest is refused.
    if (!container || !onOneWholeDisk(*container) || !wanted)
        throw refusal;
    for (const APFSVolume& volume : container->volumes) {
        // Only an encrypted volume with the wanted UUID, other than the bootstrap volume itself,
        // qualifies.
        if (canonicalVolumeUUID(volume.uuid) != wanted || volume.device == bootstrap.device || !volume.encrypted)
            continue;
        // The guard and the registry know a volume by its UUID alone: a copy
        // of another volume's UUID would bring that volume under them too.
        if (sightings(containers, *wanted) > 1)
            throw ProofError(duplicateRefusal());
        // onOneWholeDisk guarantees a partition store here, so this is that store's whole disk,
        // for example disk4 for disk4s1.
        return wholeDiskOf(container->physicalStores.front());
    }
    throw refusal;
}

void acceptPhysicalExternalDisk(ToolRunner& tools, const std::string& wholeDisk)
{
    PlistValue info = describe(tools, wholeDisk);
    const PlistValue::Dictionary* dictionary = info.dictionary();
    std::optional<bool> internal = dictionary ? plistBoolean(*dictionary, "Internal") : std::nullopt;
    const std::string* kind = dictionary ? plistString(*dictionary, "VirtualOrPhysical") : nullptr;
    const std::string* bus = dictionary ? plistString(*dictionary, "BusProtocol") : nullptr;
    // Internal must be reported false. VirtualOrPhysical and BusProtocol refuse only when present
    // with a disqualifying value, so a missing key passes.
    if (internal != false || (kind && *kind != "Physical") || (bus && *bus == "Disk Image"))
        throw ProofError("refusing a Ferrolatch disk that is not a physical external disk");
}

std::string hideBootstrapVolume(ToolRunner& tools, Files& files, const BootstrapVolume& bootstrap,
                                const std::string& manifestPath)
{
    // A volume that the listing reports as not browsable is taken as already hidden, and its
    // manifest path is used as found.
    if (!bootstrap.browsable)
        return manifestPath;
    // diskutil must agree that it is the external volume the inventory named.
    std::string device = bootstrapDeviceIdentifier(tools, bootstrap.path);
    if (device != bootstrap.device)
        throw ProofError("could not identify the external bootstrap volume");
    // The device is unmounted first. If the nobrowse mount then throws, the guard mounts it
    // plainly again before the failure propagates.
    runTool(tools, tools::diskutil, {"unmount", device});
    {
        // Not left unmounted: the user's disk stays where it was.
        auto remount = onFailure([&] { runTool(tools, tools::diskutil, {"mount", device}); });
        runTool(tools, tools::diskutil, {"mount", "nobrowse", device});
        // Reached only after the nobrowse mount succeeds, so the plain remount must not run.
        remount.dismiss();
    }
    // The manifest path is rebuilt from where mountPoint now reports the device mounted, and the
    // manifest must exist there.
    std::string remounted = inside(mountPoint(tools, device), bootstrapManifestName);
    if (!files.exists(remounted))
        throw ProofError("bootstrap remounted without its Ferrolatch manifest");
    return remounted;
}

}
