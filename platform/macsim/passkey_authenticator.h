#pragma once

#include "platform/macsim/passkey_store.h"
#include "common/errors.h"
#include "platform/main_loop.h"
#include "platform/passkey_service.h"
#include "platform/ui.h"

#include <string>
#include <vector>

namespace ferrolatch {

// Where the virtual Mac's authenticator keeps its state and what it trusts.
struct PasskeyAuthenticatorSettings {
    std::string keychainDirectory;     // Users/<login>/Library/Keychains of the sysroot
    std::string entitlementsPath;      // the running bundle's entitlements property list
    std::string applicationIdentifier; // named in the association error
    // The user's security keys: NAME.db holds a key's passkeys, and a file
    // NAME in the plugged directory says the key is in a USB port. Empty: none.
    std::string securityKeysDirectory;
    std::string pluggedSecurityKeysDirectory;
};

// One authenticator the service can reach: the iCloud Keychain, or a plugged
// security key.
struct PasskeyAuthenticator {
    std::string securityKeyName; // empty: the iCloud Keychain
    std::string storePath;
};

// The virtual Mac's platform authenticator: software passkeys with the PRF
// extension in the iCloud Keychain and on plugged security keys, approved
// through a passkey sheet shown with Ui. Like the real service it serves a
// relying party only to an application whose entitlements associate it with
// "webcredentials:" + that domain, it answers later on the main loop, never
// from inside performRequest, and an authenticator that holds an excluded
// credential makes no new passkey. When more than one authenticator can
// answer, the sheet offers each: "Continue" for the first (the iCloud
// Keychain when it can), "Use Security Key “NAME”" for the others.
class SimulatedPasskeyService final : public PasskeyService {
public:
    SimulatedPasskeyService(MainLoop& loop, Ui& ui, PasskeyAuthenticatorSettings settings);

    std::unique_ptr<PasskeyAuthorization> performRequest(const PasskeyRequest& request,
                                                         PasskeyAuthorizationDelegate& delegate) override;

    // The iCloud Keychain's store file inside the keychain directory, and what it holds.
    std::string storePath() const;
    std::vector<StoredPasskey> storedPasskeys() const;
    // The iCloud Keychain, then the plugged security keys by name.
    std::vector<PasskeyAuthenticator> authenticators() const;

private:
    struct Pending;
    void answer(Pending& pending);
    PasskeyCredential registerPasskey(const PasskeyRegistrationRequest& request, const PasskeyAuthenticator& on);
    PasskeyCredential assertPasskey(const PasskeyAssertionRequest& request, const StoredPasskey& passkey);
    // The index of the authenticator the user chose on the sheet, or nothing.
    std::optional<std::size_t> chosenOnSheet(Pending& pending, const std::string& relyingParty, bool registration,
                                             const std::vector<PasskeyAuthenticator>& offered,
                                             const std::string& userName);
    bool associated(const std::string& relyingParty) const;

    MainLoop& m_loop;
    Ui& m_ui;
    PasskeyAuthenticatorSettings m_settings;
};

// The errors the real service reports, as it words them.
PlatformError authorizationCanceledError();
PlatformError noCredentialsError();
PlatformError matchedExcludedCredentialError();
PlatformError notAssociatedError(const std::string& applicationIdentifier, const std::string& domain);

}
