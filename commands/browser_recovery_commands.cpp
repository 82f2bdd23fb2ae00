/*
 * Obtains a volume's password through the browser passkey ceremony and either saves it as a
 * keychain recovery item or hands it to macOS as a shared recovery credential. Both commands
 * follow one path: obtainThroughBrowser unwraps the password, recoveryServicesOf gathers keychain,
 * loop, tools and output, and the store or share step uses the password inside a WipeOnExit scope.
 * The password is zeroed when that scope closes, whether the save returned or threw, so the report
 * that follows (website, account, then opening Passwords) runs with it already wiped.
 */
#include "commands/browser_commands.h"

#include "common/constants.h"
#include "platform/platform.h"
#include "recovery/keychain_recovery.h"
#include "recovery/passwords_handoff.h"
#include "recovery/shared_recovery_credential.h"

namespace ferrolatch {

namespace {

// Zeroes the obtained password when the command leaves, however it leaves.
class WipeOnExit {
public:
    // Holds a reference only; the SecretBytes must outlive the guard.
    explicit WipeOnExit(SecretBytes& password) : m_password(password) {}
    // Copying is deleted so no second guard can wipe the same password.
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { m_password.wipe(); }

private:
    SecretBytes& m_password;
};

void reportAndOpenPasswords(BrowserRecoveryServices& services, const char* headline, const char* detail,
                            const std::string& account)
{
    services.out << headline << '\n'
                 << detail << '\n'
                 << "Website: " << recoveryCredentialDomain << '\n'
                 << "Account: " << account << '\n';
    // Called last, after the report lines are written.
    openPasswordsDisregardingFailure(services.tools);
}

BrowserRecoveryServices recoveryServicesOf(Platform& platform)
{
    // Brace order follows the services' keychain, loop, tools and out.
    return {platform.keychain, platform.mainLoop, platform.tools, platform.out};
}

BrowserVolumePassword obtainThroughBrowser(Platform& platform, const CommandArguments& arguments)
{
    BrowserCeremonyServices ceremony = browserCeremonyServices(platform);
    // The volume manifest path is taken from the VOLUME_MANIFEST argument.
    return obtainBrowserVolumePassword(ceremony, platform.files, platform.tools, arguments["VOLUME_MANIFEST"]);
}

}

void storeObtainedRecovery(BrowserRecoveryServices& services, BrowserVolumePassword& obtained)
{
    // Declared outside the inner scope so the account survives the wipe and can be reported.
    std::string account;
    {
        WipeOnExit wipe(obtained.password);
        // The account reported is the one saveRecoveryKeychainItem returns for the stored item.
        account = saveRecoveryKeychainItem(services.keychain, obtained.password, obtained.volumeName,
                                           obtained.volumeUUID);
    }
    reportAndOpenPasswords(services, "RECOVERY STORAGE PROOF PASSED",
                           "Saved and read back an iCloud-synchronizable Internet password item.", account);
}

void shareObtainedRecovery(BrowserRecoveryServices& services, BrowserVolumePassword& obtained)
{
    // Here the account is computed from the volume name and UUID before the save, whereas
    // storeObtainedRecovery takes it from the keychain call.
    std::string account = recoveryAccount(obtained.volumeName, obtained.volumeUUID);
    {
        WipeOnExit wipe(obtained.password);
        // Runs against services.loop, the platform's main loop, together with the keychain.
        addSharedRecoveryCredential(services.loop, services.keychain, obtained.password, account);
    }
    reportAndOpenPasswords(services, "PASSWORDS SHARED-CREDENTIAL PROOF PASSED",
                           "The signed app saved or updated the visible recovery credential through macOS.", account);
}

void storeRecoveryCommand(Platform& platform, const CommandArguments& arguments)
{
    BrowserVolumePassword obtained = obtainThroughBrowser(platform, arguments);
    BrowserRecoveryServices services = recoveryServicesOf(platform);
    storeObtainedRecovery(services, obtained);
}

void shareRecoveryCommand(Platform& platform, const CommandArguments& arguments)
{
    BrowserVolumePassword obtained = obtainThroughBrowser(platform, arguments);
    BrowserRecoveryServices services = recoveryServicesOf(platform);
    shareObtainedRecovery(services, obtained);
}

}
