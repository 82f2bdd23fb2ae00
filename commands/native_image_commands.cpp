/*
 * Runs the native passkey proof commands for a marked APFS image and for sparse bundles.
 * Enrollment draws a random PRF salt and gets a PRF output either from a new passkey or from an
 * assertion of an existing credential. It wraps a fresh password with that output, creates the
 * encrypted container with the password, then writes a manifest holding the salt, credential
 * identifier and wrapped password. The unlock and mount commands read that manifest, unwrap the
 * password through a passkey, attach the container and check its marker. The proof image is
 * detached after verification, and the sparse bundle unless mounting is asked for.
 */
#include "commands/native_image_commands.h"

#include "commands/proof_image.h"

#include "ceremony/native_passkey_ceremony.h"
#include "common/constants.h"
#include "common/errors.h"
#include "common/on_failure.h"
#include "common/path_text.h"
#include "crypto/base64url.h"
#include "crypto/password_wrap.h"
#include "crypto/random.h"
#include "disk/disk_images.h"
#include "disk/system_tools.h"
#include "disk/volume_files.h"
#include "enrolment/manifest.h"
#include "enrolment/manifest_rules.h"


namespace ferrolatch {

namespace {

enum class Container { ProofImage, Sparsebundle };

// Malformed base64url text stops the command with the shared malformed-field message.
Bytes decodeField(const std::string& text)
{
    auto bytes = base64URLDecode(text);
    if (!bytes)
        throw ProofError(malformedBase64URLMessage);
    return std::move(*bytes);
}

// A sparse bundle, which stays in use, carries the protected hidden marker,
// flushed before the detach.
void writeBundleMarker(Platform& platform, const std::string& mountPoint)
{
    // The marker sits at the volume's root: written atomically, protected, then synced so it
    // reaches the disk before the caller detaches.
    std::string markerPath = mountPoint + "/" + std::string(proofMarkerName);
    platform.files.writeFileAtomically(markerPath, std::string(proofMarkerText));
    protectHiddenFile(platform.files, markerPath);
    runTool(platform.tools, tools::sync, {});
}

// One enrollment job; container chooses between the single proof-image call and the create,
// attach, mark, detach sequence for a sparse bundle.
struct Enrollment {
    Container container;
    std::string containerPath;
    std::string manifestPath;
    std::string resourceKind;
    // native-enroll-bundle: the credential manifest's identifier, text and
    // bytes; absent, a new passkey is registered.
    std::optional<std::string> credentialText {};
    Bytes credential {};
    std::string size {};       // sparse bundle only
    std::string volumeName {}; // sparse bundle only
};

void enroll(Platform& platform, const Enrollment& job)
{
    // A fresh salt for every enrollment; the same bytes go to the passkey and into the manifest,
    // so a later unwrap can evaluate the PRF with it again.
    SecretBytes salt = randomBytes(prfSaltSize);

    NativeReply reply;
    // With a credential given, that existing passkey is asserted, so the bundle shares the
    // credential manifest's passkey; otherwise the enroll ceremony registers a new one.
    if (job.credentialText) {
        reply = assertNativeCredential(platform.mainLoop, platform.ui, platform.passkeys, salt.bytes(), job.credential);
    } else {
        NativePasskeyCeremony ceremony(platform.mainLoop, platform.ui, platform.passkeys);
        reply = ceremony.run("enroll", salt.bytes(), std::nullopt);
    }
    // The manifest names the credential by the given text unchanged, or by the base64url form of
    // the new credential's ID.
    std::string credentialText = job.credentialText ? *job.credentialText : base64URLEncode(reply.credentialID);

    // The wrap yields a new password and its wrapped form, bound to the domain and credential
    // text; the PRF output is wiped at once since only the wrap needs it.
    NewPasswordWrap wrap = wrapNewPassword(reply.prfOutput, salt.bytes(), relyingPartyDomain, credentialText);
    reply.prfOutput.wipe();
    SecretBytes password = std::move(wrap.password);

    if (job.container == Container::ProofImage) {
        createMarkedProofImage(platform.tools, platform.files, job.containerPath, password);
    } else {
        createEncryptedSparsebundle(platform.files, platform.tools, job.containerPath, job.size, job.volumeName,
                                    password);
        ImageAttachment attachment = attachEncryptedImage(platform.tools, job.containerPath, password);
        // If marking the bundle throws, the guard detaches it; it is dismissed after the normal
        // detach so the image is not detached twice.
        auto detach = onFailure([&] { detachImage(platform.tools, attachment.device); });
        writeBundleMarker(platform, attachment.mountPoint);
        detachImage(platform.tools, attachment.device);
        detach.dismiss();
    }
    // Once the container exists only the wrapped form is needed, so the plain password is wiped
    // before the manifest is built.
    password.wipe();

    Manifest manifest = enrollmentManifest(relyingPartyDomain, credentialText, salt.bytes(),
                                           std::move(wrap.wrappedPassword),
                                           manifestTimestamp(platform.mainLoop.clock().date()), job.resourceKind);
    // Bundle manifests also record the volume name and the bundle's last path component, which
    // loadBundleManifest later compares.
    if (job.container == Container::Sparsebundle) {
        manifest.volumeName = job.volumeName;
        manifest.imageName = lastPathComponent(job.containerPath);
    }
    writeNewManifest(platform.files, manifest, job.manifestPath);
}

enum class AfterUnlock { Detach, LeaveMounted };

// Attaches the sparse bundle with the manifest's password and checks its
// hidden marker; returns the attachment.
ImageAttachment unlockBundle(Platform& platform, const std::string& bundle, const Manifest& manifest,
                             AfterUnlock after)
{
    // The password is wiped straight after the attach; the marker check then runs on the mounted
    // volume.
    SecretBytes password = unwrapPasswordWithPasskey(platform.mainLoop, platform.ui, platform.passkeys, manifest);
    ImageAttachment attachment = attachEncryptedImage(platform.tools, bundle, password);
    password.wipe();
    ensureProofMarker(platform.files, platform.log, attachment.mountPoint);

    if (after == AfterUnlock::Detach) {
        // A failed detach is tried once more before its error is reported.
        auto retry = onFailure([&] { detachImage(platform.tools, attachment.device); });
        detachImage(platform.tools, attachment.device);
        retry.dismiss();
    }
    return attachment;
}

Manifest loadBundleManifest(Platform& platform, const std::string& bundlePath, const std::string& manifestPath)
{
    Manifest manifest = loadNativeSparsebundleManifest(platform.files, manifestPath);
    // The bundle's file name must equal the manifest's imageName: a bundle at
    // /x/Vault.sparsebundle needs imageName Vault.sparsebundle.
    if (lastPathComponent(bundlePath) != manifest.imageName)
        throw ProofError("sparsebundle name does not match its manifest");
    return manifest;
}

}

void nativeEnrollCommand(Platform& platform, const CommandArguments& arguments)
{
    const std::string& image = arguments["IMAGE"];
    const std::string& manifestPath = arguments["MANIFEST"];
    // An existing image and a taken manifest path are both refused before the parent directory is
    // made or any passkey prompt runs.
    if (platform.files.exists(image))
        throw ProofError("refusing to replace existing image at " + image);
    ensureManifestPathFree(platform.files, manifestPath);
    platform.files.createDirectoryWithDefaultMode(parentDirectory(image));

    // Fields left out of the designated initializer keep their defaults, so credentialText stays
    // absent and a new passkey is registered.
    enroll(platform, {.container = Container::ProofImage,
                      .containerPath = image,
                      .manifestPath = manifestPath,
                      .resourceKind = std::string(nativeImageKind)});

    platform.out << "NATIVE ENROLL PROOF PASSED\n"
                 << "Created encrypted APFS image: " << image << '\n'
                 << "Created non-secret native wrap manifest: " << manifestPath << '\n';
}

void nativeEnrollBundleCommand(Platform& platform, const CommandArguments& arguments)
{
    const std::string& credentialManifestPath = arguments["CREDENTIAL_MANIFEST"];
    const std::string& bundle = arguments["BUNDLE"];
    const std::string& manifestPath = arguments["MANIFEST"];
    ensureManifestPathFree(platform.files, manifestPath);

    // The credential ID is decoded before enrolling, so an undecodable ID stops the command before
    // any passkey prompt.
    Manifest credentialManifest = acceptNativeCredentialManifest(readManifest(platform.files, credentialManifestPath));
    Bytes credential = decodeField(credentialManifest.credentialID);

    enroll(platform, {.container = Container::Sparsebundle,
                      .containerPath = bundle,
                      .manifestPath = manifestPath,
                      .resourceKind = std::string(nativeSparsebundleKind),
                      .credentialText = credentialManifest.credentialID,
                      .credential = credential,
                      .size = arguments["SIZE"],
                      .volumeName = arguments["VOLUME_NAME"]});

    platform.out << "NATIVE SPARSEBUNDLE ENROLL PROOF PASSED\n"
                 << "Created encrypted APFS sparsebundle: " << bundle << '\n'
                 << "Created non-secret native wrap manifest: " << manifestPath << '\n';
}

void nativeUnlockCommand(Platform& platform, const CommandArguments& arguments)
{
    const std::string& image = arguments["IMAGE"];
    Manifest manifest = acceptNativeImageManifest(readManifest(platform.files, arguments["MANIFEST"]));
    // The unwrap, with its passkey prompt, runs while the arguments are evaluated, before
    // verification starts.
    verifyMarkedProofImage(platform.tools, platform.files, image,
                           unwrapPasswordWithPasskey(platform.mainLoop, platform.ui, platform.passkeys, manifest),
                           "native proof image did not contain the exact marker");
    platform.out << "NATIVE UNLOCK PROOF PASSED\n"
                 << "AuthenticationServices PRF mounted, verified, and detached the encrypted APFS image.\n";
}

void nativeUnlockBundleCommand(Platform& platform, const CommandArguments& arguments)
{
    const std::string& bundle = arguments["BUNDLE"];
    Manifest manifest = loadBundleManifest(platform, bundle, arguments["MANIFEST"]);
    // The returned attachment is ignored; the bundle is already detached.
    unlockBundle(platform, bundle, manifest, AfterUnlock::Detach);
    platform.out << "NATIVE SPARSEBUNDLE UNLOCK PROOF PASSED\n";
}

void nativeMountBundleCommand(Platform& platform, const CommandArguments& arguments)
{
    const std::string& bundle = arguments["BUNDLE"];
    Manifest manifest = loadBundleManifest(platform, bundle, arguments["MANIFEST"]);
    // Left mounted, so the mount point printed below stays in use.
    ImageAttachment attachment = unlockBundle(platform, bundle, manifest, AfterUnlock::LeaveMounted);
    platform.out << "NATIVE SPARSEBUNDLE MOUNTED\n"
                 << "Mount point: " << attachment.mountPoint << '\n';
}

}
