#include "disk/apfs_inventory.h"

#include "disk/property_list.h"
#include "disk/system_tools.h"
#include "common/errors.h"

#include <algorithm>

namespace ferrolatch {

namespace {

struct ContainerRows {
    std::optional<std::string> reference;
    std::vector<APFSVolume> volumes;
};

// The containers in order, each with its readable volume rows in order.
std::vector<ContainerRows> parseContainers(std::string_view plist)
{
    PlistValue inventory = parsePropertyList(plist);
    const PlistValue::Dictionary* top = inventory.dictionary();
    const PlistValue::Array* containers = top ? plistArray(*top, "Containers") : nullptr;
    auto containerDictionaries = containers ? dictionariesOf(*containers) : std::nullopt;
    if (!containerDictionaries)
        throw ProofError("diskutil returned an unreadable APFS inventory");

    std::vector<ContainerRows> found;
    for (const PlistValue::Dictionary* entry : *containerDictionaries) {
        ContainerRows rows;
        if (const std::string* reference = plistString(*entry, "ContainerReference"))
            rows.reference = *reference;
        const PlistValue::Array* entryVolumes = plistArray(*entry, "Volumes");
        auto volumeDictionaries = entryVolumes ? dictionariesOf(*entryVolumes) : std::nullopt;
        if (!volumeDictionaries)
            volumeDictionaries.emplace();
        for (const PlistValue::Dictionary* volume : *volumeDictionaries) {
            const std::string* device = plistString(*volume, "DeviceIdentifier");
            const std::string* uuid = plistString(*volume, "APFSVolumeUUID");
            const std::string* name = plistString(*volume, "Name");
            if (!device || !uuid || !name)
                continue;
            rows.volumes.push_back({*device, *uuid, *name, plistBoolean(*volume, "Encryption").value_or(false),
                                    plistBoolean(*volume, "Locked").value_or(false)});
        }
        found.push_back(std::move(rows));
    }
    return found;
}

}

std::vector<APFSVolume> parseAPFSInventory(std::string_view plist, const std::optional<std::string>& container)
{
    std::vector<APFSVolume> volumes;
    for (ContainerRows& rows : parseContainers(plist)) {
        if (container && rows.reference != container)
            continue;
        volumes.insert(volumes.end(), rows.volumes.begin(), rows.volumes.end());
    }
    return volumes;
}

std::vector<APFSVolume> parseContainerVolumesOf(std::string_view plist, std::string_view volumeUUID)
{
    for (ContainerRows& rows : parseContainers(plist))
        for (const APFSVolume& volume : rows.volumes)
            if (volume.uuid == volumeUUID)
                return std::move(rows.volumes);
    return {};
}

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
    std::copy(oldPassword.bytes().begin(), oldPassword.bytes().end(), input.data());
    input.data()[oldPassword.size()] = '\n';
    std::copy(newPassword.bytes().begin(), newPassword.bytes().end(), input.data() + oldPassword.size() + 1);
    input.data()[input.size() - 1] = '\n';
    runTool(tools, tools::diskutil,
            {"apfs", "changePassphrase", device, "-user", "disk", "-oldStdinpassphrase", "-newStdinpassphrase"}, input);
}

}
