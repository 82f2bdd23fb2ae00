/*
 * Hands a native volume's recovery password to one recovery aid: an offline card, a guided
 * Passwords save, a terminal copy or a shared credential. Each run loads the native volume
 * manifest, checks the APFS volume's state and refuses an unsettled password change before
 * unwrapping the password with a passkey. Hand-offs that may touch the clipboard run inside the
 * secret clipboard flow. The run functions take their sources as arguments; the command functions
 * build those from the Platform.
 */
#include "commands/native_recovery_commands.h"

#include "ceremony/native_passkey_ceremony.h"
#include "commands/drive_commands.h"
#include "commands/password_change.h"
#include "common/constants.h"
#include "common/errors.h"
#include "disk/apfs_inventory.h"
#include "enrolment/manifest_rules.h"
#include "platform/platform.h"
#include "recovery/offline_recovery.h"
#include "recovery/secret_clipboard.h"
#include "recovery/shared_recovery_credential.h"

namespace ferrolatch {

namespace {

// Both lambdas capture the platform by reference, so the sources must not outlive it.
NativeRecoverySources sourcesOf(Platform& platform)
{
    return {platform.files, platform.tools,
            [&platform](const Manifest& manifest) {
                return unwrapPasswordWithPasskey(platform.mainLoop, platform.ui, platform.passkeys, manifest);
            },
            [&platform](const std::function<void()>& part) {
                runSecretClipboardFlow(platform.interruption, platform.pasteboard, platform.out, part);
            }};
}

PasswordsHandoffServices handoffServicesOf(Platform& platform)
{
    return {platform.ui, platform.out, platform.pasteboard, platform.tools, platform.workspace, platform.mainLoop};
}

}

// Only encryption is required here; unlike the copy and share runs, a mounted volume is accepted.
void runNativeRecoveryCommand(NativeRecoverySources& sources, const std::string& manifestPath,
                              const RecoveryPresenter& presenter)
{
    Manifest manifest = loadNativeVolumeManifest(sources.files, manifestPath);
    if (!findManifestVolume(sources.tools, manifest).encrypted)
        throw ProofError("the native Ferrolatch APFS volume is not encrypted");
    // Checked before the unwrap, so a manifest with a pending password change never prompts for a
    // passkey.
    refuseUnsettledPasswordChange(manifest);

    SecretBytes password = sources.unwrap(manifest); // wiped by its destructor if the presenter fails
    // value() throws if the manifest lacks a volume name or UUID, which ends the run before the
    // presenter sees the password.
    sources.guardClipboard([&] { presenter(password, manifest.volumeName.value(), manifest.volumeUUID.value()); });
    password.wipe();
}

void runNativeCopyRecovery(NativeRecoverySources& sources, const std::string& manifestPath,
                           TerminalHandoffServices& handoff)
{
    Manifest manifest = loadNativeVolumeManifest(sources.files, manifestPath);
    APFSVolume volume = findManifestVolume(sources.tools, manifest);
    // The volume must be both encrypted and locked before its password is handed out.
    if (!volume.encrypted || !volume.locked)
        throw ProofError("the native Ferrolatch APFS volume must be encrypted and locked");
    refuseUnsettledPasswordChange(manifest);

    SecretBytes password = sources.unwrap(manifest);
    // The terminal hand-off runs inside the clipboard guard.
    sources.guardClipboard([&] {
        terminalPasswordsHandoff(handoff, password, manifest.volumeName.value(), manifest.volumeUUID.value());
    });
}

void runNativeShareRecovery(NativeRecoverySources& sources, SharedRecoveryServices& sharing,
                            const std::string& manifestPath)
{
    Manifest manifest = loadNativeVolumeManifest(sources.files, manifestPath);
    APFSVolume volume = findManifestVolume(sources.tools, manifest);
    if (!volume.encrypted || !volume.locked)
        throw ProofError("the native Ferrolatch APFS volume must be encrypted and locked");
    refuseUnsettledPasswordChange(manifest);

    SecretBytes password = sources.unwrap(manifest); // wiped by its destructor on failure
    // The account text is built from the volume's name and UUID and printed below so the saved
    // entry can be found.
    std::string account = recoveryAccount(manifest.volumeName.value(), manifest.volumeUUID.value());
    addSharedRecoveryCredential(sharing.loop, sharing.keychain, password, account);
    password.wipe();

    sharing.out << "NATIVE PASSWORDS SHARED-CREDENTIAL PROOF PASSED\n"
                << "The signed app saved or updated the visible recovery credential through macOS.\n"
                << "Website: " << recoveryCredentialDomain << "\n"
                << "Account: " << account << "\n";
    // Passwords is opened last; a failure to open it does not fail the command.
    openPasswordsDisregardingFailure(sources.tools);
}

void nativeShareRecoveryCommand(Platform& platform, const CommandArguments& arguments)
{
    NativeRecoverySources sources = sourcesOf(platform);
    SharedRecoveryServices sharing {platform.mainLoop, platform.keychain, platform.out};
    runNativeShareRecovery(sources, sharing, arguments["MANIFEST"]);
}

void nativeOfflineRecoveryCommand(Platform& platform, const CommandArguments& arguments)
{
    NativeRecoverySources sources = sourcesOf(platform);
    runNativeRecoveryCommand(sources, arguments["MANIFEST"],
                             [&platform](const SecretBytes& password, const std::string& name, const std::string& uuid) {
                                 showOfflineRecoveryCard(platform.ui, platform.out, password, name, uuid);
                             });
}

void nativePasswordsRecoveryCommand(Platform& platform, const CommandArguments& arguments)
{
    NativeRecoverySources sources = sourcesOf(platform);
    PasswordsHandoffServices handoff = handoffServicesOf(platform);
    runNativeRecoveryCommand(sources, arguments["MANIFEST"],
                             [&handoff](const SecretBytes& password, const std::string& name, const std::string& uuid) {
                                 // The guided Passwords save gets the hand-off services built from
                                 // the platform.
                                 guidedPasswordsSave(handoff, password, name, uuid);
                             });
}

void nativeCopyRecoveryCommand(Platform& platform, const CommandArguments& arguments)
{
    NativeRecoverySources sources = sourcesOf(platform);
    // The terminal hand-off reads input and may use the pasteboard, so it runs inside the
    // clipboard guard.
    TerminalHandoffServices handoff {platform.out, platform.input, platform.pasteboard, platform.tools};
    runNativeCopyRecovery(sources, arguments["MANIFEST"], handoff);
}

}
