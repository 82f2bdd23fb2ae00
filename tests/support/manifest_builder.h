#pragma once

#include "common/constants.h"
#include "enrolment/manifest.h"

#include <string>

namespace ferrolatch::testing {

// The manifest of an enrolled data volume, with placeholder key material: for
// tests that read, copy or register a manifest without opening its wrap.
inline Manifest enrolledVolumeManifest(const std::string& uuid, const std::string& name,
                                       std::string kind = "native-apfs-volume")
{
    Manifest manifest;
    manifest.version = protocolVersion;
    manifest.relyingPartyID = std::string(relyingPartyDomain);
    manifest.credentialID = "Y3JlZA";
    manifest.prfSalt = "c2FsdA";
    manifest.wrappedPassword = "d3JhcA";
    manifest.createdAt = "2026-01-31T09:15:00Z";
    manifest.resourceKind = std::move(kind);
    manifest.volumeUUID = uuid;
    manifest.volumeName = name;
    return manifest;
}

}
