/*
 * Reads the property-list output of diskutil into container and volume records, and drives
 * diskutil for mount points, unlocking, locking, password checks and passphrase changes. The three
 * list functions all run the same "apfs list -plist" command and differ only in how they filter
 * the result of parseAPFSContainers. Each parser can therefore be tested on captured text without
 * running a tool. Passwords reach diskutil only through standard input, each followed by a line
 * feed.
 */
#include "disk/apfs_inventory.h"

#include "common/errors.h"
#include "disk/property_list.h"
#include "disk/system_tools.h"
#include "enrolment/volume_uuid.h"

#include <algorithm>

namespace ferrolatch {

// A missing or non-dictionary top level, a missing Containers array, or any non-dictionary element
// in it throws. Below that level the parse is lenient: a container without a reference gets an
// empty one, and store entries without a device are skipped. A Volumes or PhysicalStores array
// that holds any non-dictionary is ignored whole.
std::vector<APFSContainer> parseAPFSContainers(std::string_view plist)
{
    PlistValue inventory = parsePropertyList(plist);
    const PlistValue::Dictionary* top = inventory.dictionary();
    const PlistValue::Array* containers = top ? plistArray(*top, "Containers") : nullptr;
    auto containerDictionaries = containers ? dictionariesOf(*containers) : std::nullopt;
    if (!containerDictionaries)
        throw ProofError("diskutil returned an unreadable APFS inventory");

    std::vector<APFSContainer> parsed;
    for (const PlistValue::Dictionary* entry : *containerDictionaries) {
        APFSContainer container;
        if (const std::string* reference = plistString(*entry, "ContainerReference"))
            container.reference = *reference;
        const PlistValue::Array* stores = plistArray(*entry, "PhysicalStores");
        if (auto storeDictionaries = stores ? dictionariesOf(*stores) : std::nullopt)
            for (const PlistValue::Dictionary* store : *storeDictionaries)
                if (const std::string* device = plistString(*store, "DeviceIdentifier"))
                    container.physicalStores.push_back(*device);
        const PlistValue::Array* entryVolumes = plistArray(*entry, "Volumes");
        if (auto volumeDictionaries = entryVolumes ? dictionariesOf(*entryVolumes) : std::nullopt) {
            for (const PlistValue::Dictionary* volume : *volumeDictionaries) {
                const std::string* device = plistString(*volume, "DeviceIdentifier");
                const std::string* uuid = plistString(*volume, "APFSVolumeUUID");
                const std::string* name = plistString(*volume, "Name");
                // A row needs device, UUID and name as strings, and rows lacking any of them are
                // left out. Missing Encryption or Locked flags read as false.
                if (!device || !uuid || !name)
                    continue;
                container.volumes.push_back({*device, *uuid, *name, plistBoolean(*volume, "Encryption").value_or(false),
                                             plistBoolean(*volume, "Locked").value_or(false)});
            }
        }
        parsed.push_back(std::move(container));
    }
    return parsed;
}

std::vector<APFSVolume> parseAPFSInventory(std::string_view plist, const std::optional<std::string>& container)
{
    std::vector<APFSVolume> volumes;
    // A filter that matches no container's reference yields an empty list, not an error.
    for (APFSContainer& entry : parseAPFSContainers(plist)) {
        if (container && entry.reference != *container)
            continue;
        volumes.insert(volumes.end(), entry.volumes.begin(), entry.volumes.end());
    }
    return volumes;
}

// Returns the volumes of the first container with a row matching by sameVolumeUUID. They are moved
// out of the temporary parse result, which is discarded.
std::vector<APFSVolume> parseContainerVolumesOf(std::string_view plist, std::string_view volumeUUID)
{
    for (APFSContainer& container : parseAPFSContainers(plist))
        for (const APFSVolume& volume : container.volumes)
            if (sameVolumeUUID(volume.uuid, volumeUUID))
                return std::move(container.volumes);
    return {};
}

// An absent, non-string or empty MountPoint counts as not mounted, and the error names the device
// as given.
std::string parseMountPoint(std::string_view plist, std::string_view device)
{
    PlistValue info = parsePropertyList(plist);
    if (const PlistValue::Dictionary* dictionary = info.dictionary()) {
        const std::string* mountPoint = plistString(*dictionary, "MountPoint");
        if (mountPoint && !mountPoint->empty())
            return *mountPoint;
    }
    throw ProofError("APFS volume " + std::string(device) + " is not mounted");
}

std::vector<APFSVolume> listAPFSVolumes(ToolRunner& tools, const std::optional<std::string>& container)
{
    return parseAPFSInventory(runTool(tools, tools::diskutil, {"apfs", "list", "-plist"}), container);
}

std::vector<APFSContainer> listAPFSContainers(ToolRunner& tools)
{
    return parseAPFSContainers(runTool(tools, tools::diskutil, {"apfs", "list", "-plist"}));
}

std::vector<APFSVolume> listContainerVolumesOf(ToolRunner& tools, std::string_view volumeUUID)
{
    return parseContainerVolumesOf(runTool(tools, tools::diskutil, {"apfs", "list", "-plist"}), volumeUUID);
}

std::string mountPoint(ToolRunner& tools, const std::string& device)
{
    return parseMountPoint(runTool(tools, tools::diskutil, {"info", "-plist", device}), device);
}

void unlockAPFSVolume(ToolRunner& tools, const std::string& device, const SecretBytes& password)
{
    runTool(tools, tools::diskutil, {"apfs", "unlockVolume", device, "-stdinpassphrase"}, password.withLineFeed());
}

void lockAPFSVolume(ToolRunner& tools, const std::string& device)
{
    runTool(tools, tools::diskutil, {"apfs", "lockVolume", device});
}

// Calls tools.launch directly instead of runTool, so any nonzero exit status becomes false.
// "-verify" asks diskutil only to check the passphrase.
bool verifyAPFSVolumePassword(ToolRunner& tools, const std::string& device, const SecretBytes& password)
{
    SecretBytes input = password.withLineFeed();
    ToolOutcome outcome =
        tools.launch(tools::diskutil, {"apfs", "unlockVolume", device, "-stdinpassphrase", "-verify"}, &input);
    return outcome.status == 0;
}

void changeAPFSVolumePassphrase(ToolRunner& tools, const std::string& device, const SecretBytes& oldPassword,
                                const SecretBytes& newPassword)
{
    // Both passphrases on standard input, the old one first, each ending in a line feed.
    SecretBytes input(oldPassword.size() + newPassword.size() + 2);
    // For old "ab" and new "xyz", the buffer is 2 + 3 + 2 = 7 bytes, "ab\nxyz\n", with the line
    // feeds at indexes 2 and 6.
    std::copy(oldPassword.bytes().begin(), oldPassword.bytes().end(), input.data());
    input.data()[oldPassword.size()] = '\n';
    std::copy(newPassword.bytes().begin(), newPassword.bytes().end(), input.data() + oldPassword.size() + 1);
    input.data()[input.size() - 1] = '\n';
    runTool(tools, tools::diskutil,
            {"apfs", "changePassphrase", device, "-user", "disk", "-oldStdinpassphrase", "-newStdinpassphrase"}, input);
}

}
