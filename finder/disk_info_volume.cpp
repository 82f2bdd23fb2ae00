/*
 * Turns one diskutil description into a mounted volume only for an external FileVault volume with
 * a usable mount point and UUID.
 */
#include "finder/disk_info_volume.h"

#include "common/path_text.h"
#include "enrolment/volume_uuid.h"

namespace ferrolatch::FerrolatchFinderState {

std::optional<MountedVolume> mountedVolumeFromDiskInfo(const PlistValue::Dictionary& info)
{
    // A missing key fails too: Internal must be present and false, and FileVault present and true.
    if (plistBoolean(info, "Internal") != false || plistBoolean(info, "FileVault") != true)
        return std::nullopt;
    const std::string* mountPoint = plistString(info, "MountPoint");
    // The root mount point is never offered, nor is a relative or empty one.
    if (!mountPoint || mountPoint->empty() || mountPoint->front() != '/' || *mountPoint == "/")
        return std::nullopt;
    const std::string* uuidText = plistString(info, "VolumeUUID");
    std::optional<std::string> uuid = uuidText ? canonicalVolumeUUID(*uuidText) : std::nullopt;
    if (!uuid)
        return std::nullopt;
    return MountedVolume {.url = lexicallyNormalizedPath(*mountPoint), .uuid = std::move(uuid), .isInternal = false};
}

}
