/*
 * Builds plist text that stands in for diskutil output in tests. plistDocument wraps a body in the
 * XML header and the plist element, and flag writes a bool as a plist true or false element.
 * inventory nests one dict per volume under a single container, and volumeInfo gives a dict
 * holding only a MountPoint.
 */
#pragma once

#include "common/errors.h"
#include "disk/apfs_inventory.h"

#include <string>
#include <vector>

namespace ferrolatch::drive_testing {

inline std::string plistDocument(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

inline std::string flag(bool value) { return value ? "<true/>" : "<false/>"; }

// "diskutil apfs list -plist" output for one container holding these volumes.
inline std::string inventory(const std::string& container, const std::vector<APFSVolume>& volumes)
{
    std::string rows;
    // Each volume becomes one dict, in the order given; an empty vector leaves the Volumes array
    // empty.
    for (const APFSVolume& volume : volumes)
        rows += "<dict><key>DeviceIdentifier</key><string>" + volume.device + "</string><key>APFSVolumeUUID</key><string>"
            + volume.uuid + "</string><key>Name</key><string>" + volume.name + "</string><key>Encryption</key>"
            + flag(volume.encrypted) + "<key>Locked</key>" + flag(volume.locked) + "</dict>";
    return plistDocument("<dict><key>Containers</key><array><dict><key>ContainerReference</key><string>" + container
                         + "</string><key>Volumes</key><array>" + rows + "</array></dict></array></dict>");
}

// "diskutil info -plist" output for a volume; empty: not mounted.
inline std::string volumeInfo(const std::string& mountPoint)
{
    return plistDocument("<dict><key>MountPoint</key><string>" + mountPoint + "</string></dict>");
}

// These are the arguments, without the executable, of the listing call that inventory's output
// answers.
inline const std::vector<std::string> listArguments = {"apfs", "list", "-plist"};

}
