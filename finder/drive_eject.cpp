/*
 * Finds the enrolled volumes that can be ejected and ejects one of them. mountedEnrolledVolumes
 * combines the APFS inventory, the drive registry and per-device diskutil descriptions into
 * mounted volumes. ejectTargets keeps only those that the sidebar offers and orders them by
 * display name. ejectVolume recomputes those targets before acting, so it ejects only a volume
 * that is still offered.
 */
#include "finder/drive_eject.h"

#include "common/ascii_case.h"
#include "common/errors.h"
#include "common/path_text.h"
#include "disk/apfs_inventory.h"
#include "disk/localized_order.h"
#include "disk/property_list.h"
#include "disk/system_tools.h"
#include "enrolment/drive_registry.h"
#include "enrolment/volume_uuid.h"
#include "finder/disk_info_volume.h"

#include <algorithm>
#include <map>

namespace ferrolatch::FerrolatchEject {

namespace {

// diskutil's description of a device; none when it cannot be had.
std::optional<PlistValue::Dictionary> diskInfo(ToolRunner& tools, const std::string& device)
{
    // A failure either to run the tool or to parse its output gives none, as does a property list
    // that is not a dictionary.
    try {
        PlistValue info = parsePropertyList(runTool(tools, tools::diskutil, {"info", "-plist", device}));
        if (const PlistValue::Dictionary* dictionary = info.dictionary())
            return *dictionary;
    } catch (const std::exception&) {
        // A device diskutil cannot describe is simply not offered.
    }
    return std::nullopt;
}

std::optional<std::string> volumeName(const std::vector<MountedVolumeInfo>& listed, const std::string& url)
{
    // Entries whose path is not absolute are skipped; paths are compared after normalization, and
    // the first match gives the name.
    for (const MountedVolumeInfo& volume : listed)
        if (!volume.path.empty() && volume.path.front() == '/' && lexicallyNormalizedPath(volume.path) == url)
            return volume.name;
    return std::nullopt;
}

std::string displayName(const std::vector<MountedVolumeInfo>& listed, const Target& target)
{
    std::optional<std::string> name = volumeName(listed, target.url);
    // An empty name falls back to the last component of the mount path.
    if (name && !name->empty())
        return *name;
    return lastPathComponent(target.url);
}

// The targets in list order, before sorting.
std::vector<Target> unsortedTargets(const std::set<std::string>& enrolled, const std::vector<MountedVolume>& volumes)
{
    // Only URLs that the sidebar would show can become targets.
    std::set<std::string> offered = FerrolatchFinderState::sidebarDirectoryURLs(volumes, enrolled);
    std::set<std::string> seen;
    std::vector<Target> targets;
    for (const MountedVolume& volume : volumes) {
        if (volume.url.empty() || volume.url.front() != '/')
            continue;
        std::string url = lexicallyNormalizedPath(volume.url);
        if (!offered.contains(url) || !volume.uuid)
            continue;
        std::optional<std::string> uuid = canonicalVolumeUUID(*volume.uuid);
        // Each UUID gives one target: the first volume in list order wins, and later ones with the
        // same UUID are dropped.
        if (!uuid || !enrolled.contains(*uuid) || !seen.insert(*uuid).second)
            continue;
        targets.push_back({std::move(*uuid), std::move(url)});
    }
    return targets;
}

}

VolumeDescription describeVolume(ToolRunner& tools, const APFSVolume& volume)
{
    VolumeDescription description;
    std::optional<PlistValue::Dictionary> info = diskInfo(tools, volume.device);
    if (!info)
        return description;
    // An empty mount point is treated as none.
    if (const std::string* mountPoint = plistString(*info, "MountPoint"); mountPoint && !mountPoint->empty())
        description.mountPoint = *mountPoint;
    const std::string* reported = plistString(*info, "VolumeUUID");
    // A mounted volume is reported only when diskutil's UUID matches the inventory's, ignoring
    // letter case; otherwise the description has no mounted volume.
    if (reported && asciiUppercased(*reported) == asciiUppercased(volume.uuid))
        description.mounted = FerrolatchFinderState::mountedVolumeFromDiskInfo(*info);
    return description;
}

std::vector<DescribedVolume> describeEnrolledVolumes(ToolRunner& tools, const std::set<std::string>& enrolled,
                                                     const std::vector<APFSVolume>& inventory)
{
    std::vector<DescribedVolume> described;
    // Locked volumes are skipped without running diskutil. The enrolled set is matched in upper
    // case.
    for (const APFSVolume& volume : inventory)
        if (enrolled.contains(asciiUppercased(volume.uuid)) && !volume.locked)
            described.push_back({volume, describeVolume(tools, volume)});
    return described;
}

std::vector<MountedVolume> mountedEnrolledVolumes(Files& files, Paths& paths, ToolRunner& tools)
{
    std::vector<APFSVolume> inventory;
    try {
        inventory = listAPFSVolumes(tools);
    } catch (const std::exception&) {
        // When the inventory cannot be listed, the result is an empty list rather than an error.
        inventory.clear();
    }
    std::vector<MountedVolume> mounted;
    for (DescribedVolume& described : describeEnrolledVolumes(tools, registeredVolumeUUIDs(files, paths), inventory))
        if (described.description.mounted)
            mounted.push_back(std::move(*described.description.mounted));
    return mounted;
}

std::vector<Target> ejectTargets(const std::set<std::string>& enrolled, const std::vector<MountedVolume>& volumes,
                                 MountedVolumes& listing)
{
    std::vector<Target> targets = unsortedTargets(enrolled, volumes);
    // With fewer than two targets there is nothing to sort, so no listing is fetched.
    if (targets.size() < 2)
        return targets;
    // One listing for all the names: the sort compares them many times.
    std::vector<MountedVolumeInfo> listed = listing.mountedVolumes(MountedVolumes::Hidden::Listed);
    std::map<std::string, std::string> names;
    for (const Target& target : targets)
        names[target.url] = displayName(listed, target);
    // stable_sort keeps list order for equal names; every URL is already in names, so operator[]
    // adds no entries.
    std::stable_sort(targets.begin(), targets.end(), [&](const Target& left, const Target& right) {
        return localizedStandardLess(names[left.url], names[right.url]);
    });
    return targets;
}

std::string targetDisplayName(const Target& target, MountedVolumes& listing)
{
    return displayName(listing.mountedVolumes(MountedVolumes::Hidden::Listed), target);
}

void ejectVolume(const std::string& uuid, const std::set<std::string>& enrolled,
                 const std::vector<MountedVolume>& volumes, MountedVolumes& listing, const EjectOperation& eject)
{
    // The UUID is compared exactly, so it must be in the canonical upper-case form the targets
    // carry; only the first match is ejected.
    for (const Target& target : ejectTargets(enrolled, volumes, listing)) {
        if (target.uuid == uuid) {
            eject(target.url);
            return;
        }
    }
    // A UUID that is no longer among the targets fails with the no-longer-mounted error.
    throw PlatformError(errorDomain, noLongerMountedCode, std::string(noLongerMountedText));
}

}
