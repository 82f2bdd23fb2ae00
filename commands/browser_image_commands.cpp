/*
 * Enrols and unlocks an encrypted disk image whose password is sealed under the PRF output of a
 * browser passkey ceremony. enrollCommand draws a PRF salt, runs the browser ceremony, seals a
 * fresh password under the PRF output, creates the marked image with that password, and only then
 * writes the non-secret manifest. unlockCommand reads and checks the manifest, has the user
 * approve a passkey in the browser to open the wraps, and hands the current password to the image
 * check. browserCeremonyServices is the shared wiring that the recovery and volume commands also
 * call.
 */
#include "commands/browser_commands.h"

#include "commands/passkey_ceremonies.h"
#include "commands/proof_image.h"
#include "common/constants.h"
#include "common/errors.h"
#include "common/on_failure.h"
#include "common/path_text.h"
#include "crypto/base64url.h"
#include "crypto/password_wrap.h"
#include "crypto/random.h"
#include "disk/disk_images.h"
#include "disk/system_tools.h"
#include "enrolment/manifest.h"
#include "enrolment/manifest_rules.h"
#include "platform/platform.h"

namespace ferrolatch {

BrowserCeremonyServices browserCeremonyServices(Platform& platform)
{
    // Bundles loopback, a launcher that opens the ceremony URL in Safari through the open tool,
    // the output stream, the main-loop clock and ceremonyTimeout; the lambda holds a reference to
    // platform, so these services must not outlive it.
    return {platform.loopback,
            [&platform](const std::string& url) { runTool(platform.tools, tools::open, {"-a", "Safari", url}); },
            platform.out, platform.mainLoop.clock(), ceremonyTimeout};
}

OpenedWraps unwrapThroughBrowser(BrowserCeremonyServices& ceremony, const Manifest& manifest)
{
    std::unique_ptr<PasskeyCeremonies> browser = browserPasskeyCeremonies(ceremony);
    // The browser ceremony object is owned here and dies on return; it is given the passkeys that
    // enrolledPasskeys reads from the manifest.
    return approveAndOpenWraps(*browser, manifest, enrolledPasskeys(manifest));
}

void enrollCommand(Platform& platform, const CommandArguments& arguments)
{
    const std::string& image = arguments["IMAGE"];
    const std::string& manifestPath = arguments["MANIFEST"];
    // Checked first, before any prompt, so an existing image is refused without running a passkey
    // ceremony.
    if (platform.files.exists(image))
        throw ProofError("refusing to replace existing image at " + image);
    ensureManifestPathFree(platform.files, manifestPath);
    platform.files.createDirectoryWithDefaultMode(parentDirectory(image));

    SecretBytes salt = randomBytes(prfSaltSize);
    BrowserCeremonyServices ceremony = browserCeremonyServices(platform);
    // Enrolment passes no credential ID, so the browser creates a new passkey and returns its PRF
    // output over this salt.
    BrowserReply reply = runBrowserCeremony(ceremony, "enroll", salt.bytes(), std::nullopt);
    NewPasswordWrap wrap = wrapNewPassword(reply.prfOutput, salt.bytes(), localRelyingPartyID, reply.credentialID);
    // Zeroed as soon as the wrap is made; only the salt and the wrapped password go on to the
    // manifest.
    reply.prfOutput.wipe();
    SecretBytes password = std::move(wrap.password);

    createMarkedProofImage(platform.tools, platform.files, image, password);
    password.wipe();

    // Built only after the image exists and the plaintext password is wiped, recording the relying
    // party, credential, salt and wrapped password under browserImageKind.
    Manifest manifest = enrollmentManifest(localRelyingPartyID, reply.credentialID, salt.bytes(),
                                           std::move(wrap.wrappedPassword),
                                           manifestTimestamp(platform.mainLoop.clock().date()), browserImageKind);
    writeNewManifest(platform.files, manifest, manifestPath);

    platform.out << "ENROLL PROOF PASSED\n"
                 << "Created encrypted APFS image: " << image << '\n'
                 << "Created non-secret wrap manifest: " << manifestPath << '\n';
}

void unlockCommand(Platform& platform, const CommandArguments& arguments)
{
    const std::string& image = arguments["IMAGE"];
    // The manifest read is passed through acceptBrowserImageManifest before any ceremony runs.
    Manifest manifest = acceptBrowserImageManifest(readManifest(platform.files, arguments["MANIFEST"]));
    BrowserCeremonyServices ceremony = browserCeremonyServices(platform);
    // Only the current password of the opened wraps is kept, and it is moved into the verification
    // below.
    SecretBytes password = std::move(unwrapThroughBrowser(ceremony, manifest).current);

    verifyMarkedProofImage(platform.tools, platform.files, image, std::move(password),
                           "mounted image did not contain the exact proof marker");

    platform.out << "UNLOCK PROOF PASSED\n"
                 << "The passkey-derived unwrap mounted, verified, and detached the encrypted APFS image.\n";
}

}
