/*
 * Decides whether a decoded manifest is of the sort a caller needs. A manifest counts as native or
 * browser by its version and relying party. Each accept function adds a resource kind and the
 * optional fields that kind must carry, then either returns the manifest moved through unchanged
 * or throws a ProofError with a fixed message. Among the public functions, isRegistrableManifest
 * alone reports by return value, and it also requires the volume UUID to have a canonical form.
 */
#include "enrolment/manifest_rules.h"

#include "common/ascii_case.h"
#include "common/constants.h"
#include "common/errors.h"
#include "enrolment/volume_uuid.h"

namespace ferrolatch {

namespace {

bool isNative(const Manifest& manifest)
{
    return manifest.version == protocolVersion && manifest.relyingPartyID == relyingPartyDomain;
}

bool isBrowser(const Manifest& manifest)
{
    return manifest.version == protocolVersion && manifest.relyingPartyID == localRelyingPartyID;
}

bool hasKind(const Manifest& manifest, std::string_view kind)
{
    return manifest.resourceKind && *manifest.resourceKind == kind;
}

// The verdict is taken before the manifest is moved in: argument order is unspecified.
Manifest acceptIf(bool accepted, Manifest manifest, const char* message)
{
    if (!accepted)
        throw ProofError(message);
    return manifest;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerSuffix)
{
    // Only text is lowered, so lowerSuffix must already be lower case. "Disk.SparseBundle" matches
    // ".sparsebundle", but a suffix given as ".SPARSEBUNDLE" could never match.
    if (text.size() < lowerSuffix.size())
        return false;
    std::string_view tail = text.substr(text.size() - lowerSuffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (asciiLowercase(tail[i]) != lowerSuffix[i])
            return false;
    return true;
}

// A bare file name: the bundle is looked for beside the manifest, never elsewhere.
bool isBareSparsebundleName(const std::optional<std::string>& name)
{
    // An empty name or one containing any slash is refused, so "a/b.sparsebundle" fails, while a
    // name that is only ".sparsebundle" passes.
    return name && !name->empty() && name->find('/') == std::string::npos
        && endsWithIgnoringCase(*name, ".sparsebundle");
}

}

Manifest acceptNativeVolumeManifest(Manifest manifest)
{
    bool accepted = isNative(manifest) && hasKind(manifest, nativeVolumeKind) && manifest.volumeUUID
        && manifest.volumeName;
    return acceptIf(accepted, std::move(manifest), "manifest does not identify a native Ferrolatch APFS volume");
}

Manifest loadNativeVolumeManifest(Files& files, const std::string& path)
{
    return acceptNativeVolumeManifest(readManifest(files, path));
}

Manifest acceptBrowserVolumeManifest(Manifest manifest)
{
    // Unlike the recovery and passkey-volume rules, a browser volume is accepted here without a
    // volumeName.
    bool accepted = isBrowser(manifest) && hasKind(manifest, browserVolumeKind) && manifest.volumeUUID;
    return acceptIf(accepted, std::move(manifest), "manifest does not identify a supported APFS volume");
}

Manifest acceptPasskeyVolumeManifest(Manifest manifest)
{
    // Either kind of volume passes. Both must carry a UUID and a name, and the UUID's form is not
    // checked here.
    bool accepted = (isNative(manifest) && hasKind(manifest, nativeVolumeKind) && manifest.volumeUUID
                     && manifest.volumeName)
        || (isBrowser(manifest) && hasKind(manifest, browserVolumeKind) && manifest.volumeUUID && manifest.volumeName);
    return acceptIf(accepted, std::move(manifest), "manifest does not identify a Ferrolatch APFS volume");
}

Manifest acceptBrowserRecoveryManifest(Manifest manifest)
{
    bool accepted = isBrowser(manifest) && hasKind(manifest, browserVolumeKind) && manifest.volumeUUID
        && manifest.volumeName;
    return acceptIf(accepted, std::move(manifest), "manifest does not identify a supported APFS volume");
}

Manifest acceptNativeImageManifest(Manifest manifest)
{
    // An image manifest needs no volume fields; only the kind, version and relying party count.
    bool accepted = isNative(manifest) && hasKind(manifest, nativeImageKind);
    return acceptIf(accepted, std::move(manifest), "manifest does not identify a native Ferrolatch image proof");
}

Manifest acceptNativeSparsebundleManifest(Manifest manifest)
{
    bool accepted = isNative(manifest) && hasKind(manifest, nativeSparsebundleKind)
        && isBareSparsebundleName(manifest.imageName) && manifest.volumeName;
    return acceptIf(accepted, std::move(manifest), "manifest does not identify a native Ferrolatch sparsebundle");
}

Manifest acceptBrowserImageManifest(Manifest manifest)
{
    // Only the version and relying party are checked; any resource kind, or none, is accepted.
    bool accepted = isBrowser(manifest);
    return acceptIf(accepted, std::move(manifest), "unsupported Ferrolatch proof manifest");
}

Manifest acceptNativeCredentialManifest(Manifest manifest)
{
    bool accepted = isNative(manifest);
    return acceptIf(accepted, std::move(manifest), "credential manifest is not a native Ferrolatch manifest");
}

Manifest acceptBrowserCredentialManifest(Manifest manifest)
{
    bool accepted = isBrowser(manifest);
    return acceptIf(accepted, std::move(manifest), "unsupported credential source manifest");
}

bool isRegistrableManifest(const Manifest& manifest)
{
    // A UUID that is present but has no canonical form fails, which lets registerDrive use the
    // canonical form as a file name.
    return isNative(manifest) && hasKind(manifest, nativeVolumeKind) && manifest.volumeUUID
        && canonicalVolumeUUID(*manifest.volumeUUID);
}

Manifest acceptRegistrableManifest(Manifest manifest)
{
    bool accepted = isRegistrableManifest(manifest);
    return acceptIf(accepted, std::move(manifest), "refusing to register an invalid Ferrolatch volume manifest");
}

}
