/*
 * Answers passkey registration and assertion requests against store files: the keychain store and
 * one store per plugged security key. performRequest wraps each request in a shared Pending record
 * and posts answer to the main loop. answer checks the entitlements association, picks the
 * authenticators that can serve the request, shows a modal sheet through chosenOnSheet, and then
 * registers or asserts a passkey. The returned authorization handle and its cancel and release
 * callbacks share that Pending, whose flags let the delegate hear at most one result and none
 * after the handle is gone. Failures inside answer reach the delegate as exceptions rather than
 * propagating.
 */
#include "platform/macsim/passkey_authenticator.h"

#include "common/on_failure.h"

#include "platform/posix/record_lock.h"

#include "platform/macsim/entitlements.h"
#include "platform/posix/atomic_write.h"

#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace ferrolatch {

// Each of these builders returns a PlatformError in the authorization domain with a fixed code and
// wording; notAssociatedError also names the application and the domain.
PlatformError authorizationCanceledError()
{
    return PlatformError(authorizationErrorDomain, authorizationErrorCanceled,
                         "The operation couldn’t be completed. (com.apple.AuthenticationServices.AuthorizationError "
                         "error 1001.)");
}

PlatformError noCredentialsError()
{
    return PlatformError(authorizationErrorDomain, authorizationErrorFailed,
                         "The operation couldn’t be completed. No credentials available for login.");
}

PlatformError matchedExcludedCredentialError()
{
    return PlatformError(authorizationErrorDomain, authorizationErrorMatchedExcludedCredential,
                         "The operation couldn’t be completed. (com.apple.AuthenticationServices.AuthorizationError "
                         "error 1006.)");
}

PlatformError notAssociatedError(const std::string& applicationIdentifier, const std::string& domain)
{
    return PlatformError(authorizationErrorDomain, authorizationErrorFailed,
                         "The operation couldn’t be completed. Application with identifier " + applicationIdentifier
                             + " is not associated with domain " + domain);
}

namespace {

// Fills count bytes from the OpenSSL generator and throws rather than return bytes the generator
// did not fill.
Bytes randomIdentifier(std::size_t count)
{
    Bytes bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw PlatformError("NSOSStatusErrorDomain", -67673, "The random number generator failed.");
    return bytes;
}

// Same as randomIdentifier but into SecretBytes, used for the 32-byte passkey keys.
SecretBytes randomSecret(std::size_t count)
{
    SecretBytes secret(count);
    if (RAND_bytes(secret.data(), static_cast<int>(count)) != 1)
        throw PlatformError("NSOSStatusErrorDomain", -67673, "The random number generator failed.");
    return secret;
}

// Both request kinds carry relyingPartyIdentifier, so one generic lambda reads it from whichever
// alternative the variant holds.
const std::string& relyingPartyOf(const PasskeyRequest& request)
{
    return std::visit([](const auto& r) -> const std::string& { return r.relyingPartyIdentifier; }, request);
}

// Computes the PRF for the first salt and, only when a second salt is given, for that one too; the
// result always holds a value.
std::optional<PrfOutput> evaluatePrf(const SecretBytes& secret, const PrfInputValues& input)
{
    PrfOutput output;
    output.first = passkeyPrf(secret, input.saltInput1);
    if (input.saltInput2)
        output.second = passkeyPrf(secret, *input.saltInput2);
    return output;
}

}

// Shared by the posted answer task, the cancel callback and the release callback, so it lives
// until the last of them is gone.
struct SimulatedPasskeyService::Pending {
    PasskeyRequest request;
    PasskeyAuthorizationDelegate* delegate = nullptr;
    bool alive = true;      // the authorization handle still exists
    // Set by cancel; the posted answer task skips a cancelled request, and chosenOnSheet treats it
    // as a dismissal.
    bool cancelled = false;
    // Set by the first delivery, so a later cancel or second delivery does nothing.
    bool answered = false;
    // True only while runModal runs; it tells cancel to abort the modal rather than post its own
    // error.
    bool sheetShowing = false;

    void deliver(PasskeyCredential credential)
    {
        // Drops the result when the handle was released or a result was already sent.
        if (!alive || answered)
            return;
        answered = true;
        delegate->didCompleteWithAuthorization(std::move(credential));
    }
    void deliver(std::exception_ptr error)
    {
        if (!alive || answered)
            return;
        answered = true;
        delegate->didCompleteWithError(std::move(error));
    }
};

namespace {

// Keeps the Pending alive through a type-erased shared pointer for the handle's lifetime;
// destroying the handle runs release, which marks it dead so no delegate call follows.
class SimulatedAuthorization final : public PasskeyAuthorization {
public:
    SimulatedAuthorization(std::shared_ptr<void> pending, std::function<void()> cancel, std::function<void()> release)
        : m_pending(std::move(pending)), m_cancel(std::move(cancel)), m_release(std::move(release))
    {
    }
    ~SimulatedAuthorization() override { m_release(); }
    void cancel() override { m_cancel(); }

private:
    std::shared_ptr<void> m_pending;
    std::function<void()> m_cancel;
    std::function<void()> m_release;
};

}

SimulatedPasskeyService::SimulatedPasskeyService(MainLoop& loop, Ui& ui, PasskeyAuthenticatorSettings settings)
    : m_loop(loop), m_ui(ui), m_settings(std::move(settings))
{
}

std::string SimulatedPasskeyService::storePath() const
{
    // The same path is the first entry of authenticators().
    return m_settings.keychainDirectory + "/" + std::string(platformPasskeyStoreName);
}

std::vector<StoredPasskey> SimulatedPasskeyService::storedPasskeys() const
{
    return readPasskeyStore(storePath());
}

std::vector<PasskeyAuthenticator> SimulatedPasskeyService::authenticators() const
{
    // The keychain comes first with an empty name, which chosenOnSheet reads as the keychain.
    std::vector<PasskeyAuthenticator> found {{"", storePath()}};
    if (m_settings.pluggedSecurityKeysDirectory.empty())
        return found;
    std::vector<std::string> names;
    std::error_code error;
    // The error_code form turns a missing or unreadable plugged directory into no security keys
    // instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(m_settings.pluggedSecurityKeysDirectory, error))
        names.push_back(entry.path().filename().string());
    // Sorting fixes the order, and so the sheet's buttons, whatever the listing order; plugged
    // files b and a give keychain, a, b with stores securityKeysDirectory/a.db and /b.db.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        found.push_back({name, m_settings.securityKeysDirectory + "/" + name + ".db"});
    return found;
}

std::unique_ptr<PasskeyAuthorization> SimulatedPasskeyService::performRequest(const PasskeyRequest& request,
                                                                              PasskeyAuthorizationDelegate& delegate)
{
    auto pending = std::make_shared<Pending>();
    pending->request = request;
    pending->delegate = &delegate;

    // The answer is posted, never given from inside performRequest; the task captures this, so the
    // service must outlive the loop's queued tasks.
    m_loop.post([this, pending] {
        // A cancel before the task runs posts its own cancellation, and a released handle wants no
        // answer.
        if (!pending->alive || pending->cancelled)
            return;
        answer(*pending);
    });

    auto cancel = [this, pending] {
        if (pending->answered || pending->cancelled)
            return;
        pending->cancelled = true;
        // Aborting the sheet makes runModal return and chosenOnSheet see cancelled, so answer then
        // delivers the cancellation.
        if (pending->sheetShowing) {
            m_ui.abortModal(); // the sheet's own path then reports the cancellation
            return;
        }
        // Posted, so the delegate hears of the cancellation on a later loop turn; deliver still
        // ignores it if the handle is gone by then.
        m_loop.post([pending] { pending->deliver(std::make_exception_ptr(authorizationCanceledError())); });
    };
    auto release = [pending] { pending->alive = false; };
    return std::make_unique<SimulatedAuthorization>(pending, cancel, release);
}

namespace {

// True when some stored passkey for this relying party has an identifier in the list; an empty
// list never matches.
bool holdsAny(const std::vector<StoredPasskey>& stored, const std::string& relyingParty,
              const std::vector<Bytes>& credentials)
{
    return std::any_of(stored.begin(), stored.end(), [&](const StoredPasskey& passkey) {
        return passkey.relyingParty == relyingParty
            && std::find(credentials.begin(), credentials.end(), passkey.credentialID) != credentials.end();
    });
}

}

void SimulatedPasskeyService::answer(Pending& pending)
{
    try {
        // Asked before anything else; an exception from it is delivered like any other failure.
        pending.delegate->presentationAnchor();
        const std::string& relyingParty = relyingPartyOf(pending.request);
        // Association is checked before any store is read, so an unassociated application gets
        // this error even when no passkeys exist.
        if (!associated(relyingParty))
            throw notAssociatedError(m_settings.applicationIdentifier, relyingParty);

        if (auto* registration = std::get_if<PasskeyRegistrationRequest>(&pending.request)) {
            // Only authenticators holding none of the excluded credentials for this relying party
            // are offered; when all hold one, no passkey is made.
            std::vector<PasskeyAuthenticator> offered;
            for (const PasskeyAuthenticator& authenticator : authenticators())
                if (!holdsAny(readPasskeyStore(authenticator.storePath), relyingParty,
                              registration->excludedCredentials))
                    offered.push_back(authenticator);
            if (offered.empty())
                throw matchedExcludedCredentialError();
            // The returned index refers to offered, not to authenticators(), so the store written
            // is the one whose button was pressed.
            std::optional<std::size_t> chosen = chosenOnSheet(pending, relyingParty, true, offered, registration->name);
            if (!chosen)
                throw authorizationCanceledError();
            pending.deliver(registerPasskey(*registration, offered[*chosen]));
            return;
        }

        // Each authenticator offers the first of its passkeys the request allows.
        const auto& assertion = std::get<PasskeyAssertionRequest>(pending.request);
        std::vector<PasskeyAuthenticator> offered;
        std::vector<StoredPasskey> candidates;
        for (const PasskeyAuthenticator& authenticator : authenticators()) {
            std::vector<StoredPasskey> passkeys = readPasskeyStore(authenticator.storePath);
            // An empty allowed list admits any passkey for the relying party; otherwise the
            // identifier must be listed.
            auto found = std::find_if(passkeys.begin(), passkeys.end(), [&](const StoredPasskey& passkey) {
                if (passkey.relyingParty != relyingParty)
                    return false;
                return assertion.allowedCredentials.empty()
                    || std::find(assertion.allowedCredentials.begin(), assertion.allowedCredentials.end(),
                                 passkey.credentialID)
                    != assertion.allowedCredentials.end();
            });
            if (found == passkeys.end())
                continue;
            // offered and candidates grow together, so the sheet's index picks both the
            // authenticator and its passkey.
            offered.push_back(authenticator);
            candidates.push_back(std::move(*found));
        }
        if (candidates.empty())
            throw noCredentialsError();
        std::optional<std::size_t> chosen =
            chosenOnSheet(pending, relyingParty, false, offered, candidates.front().userName);
        if (!chosen)
            throw authorizationCanceledError();
        pending.deliver(assertPasskey(assertion, candidates[*chosen]));
    } catch (...) {
        pending.deliver(std::current_exception());
    }
}

std::optional<std::size_t> SimulatedPasskeyService::chosenOnSheet(Pending& pending, const std::string& relyingParty,
                                                                  bool registration,
                                                                  const std::vector<PasskeyAuthenticator>& offered,
                                                                  const std::string& userName)
{
    // offered is never empty here, since both callers throw first when nothing is offered; its
    // first entry decides the wording, the keychain's when its name is empty.
    const std::string& key = offered.front().securityKeyName;
    Alert sheet;
    sheet.style = AlertStyle::Informational;
    if (registration) {
        sheet.messageText = "Create a passkey for " + relyingParty;
        sheet.informativeText = key.empty()
            ? "A passkey for “" + userName
                + "” will be saved in your iCloud Keychain. Confirm with your login password or Touch ID."
            : "A passkey for “" + userName + "” will be saved on your security key “" + key
                + "”. Touch the key to confirm.";
    } else if (key.empty()) {
        sheet.messageText = "Sign in to " + relyingParty + " with your passkey";
        sheet.informativeText = "Use the passkey for “" + userName
            + "” saved in your iCloud Keychain. Confirm with your login password or Touch ID.";
    } else {
        sheet.messageText = "Sign in to " + relyingParty + " with your security key";
        sheet.informativeText = "Use the passkey on your security key “" + key + "”. Touch the key to confirm.";
    }
    // Buttons map to offered by position: Continue is offered[0], each Use Security Key button the
    // next entry, and Cancel sits one past the last, so with three offered Cancel gives index 3,
    // out of range.
    sheet.buttons = {{"Continue"}};
    for (std::size_t index = 1; index < offered.size(); ++index)
        sheet.buttons.push_back({"Use Security Key “" + offered[index].securityKeyName + "”"});
    sheet.buttons.push_back({"Cancel"});

    long response = alertAbortedResponse;
    {
        // The scope guard clears the flag even if runModal throws, so a later cancel never aborts
        // a sheet that is gone.
        pending.sheetShowing = true;
        auto hidden = atScopeExit([&pending] { pending.sheetShowing = false; });
        response = m_ui.runModal(sheet);
    }
    long index = response - alertFirstButtonReturn;
    // A cancel during the sheet wins over any button, and any response that maps to no offered
    // authenticator, Cancel included, gives nothing.
    if (pending.cancelled || index < 0 || static_cast<std::size_t>(index) >= offered.size())
        return std::nullopt;
    return static_cast<std::size_t>(index);
}

bool SimulatedPasskeyService::associated(const std::string& relyingParty) const
{
    return entitlementsAssociateWebCredentials(m_settings.entitlementsPath, relyingParty);
}

PasskeyCredential SimulatedPasskeyService::registerPasskey(const PasskeyRegistrationRequest& request,
                                                           const PasskeyAuthenticator& on)
{
    StoredPasskey passkey;
    // A 20-byte random identifier and a 32-byte secret; the store refuses any other secret length.
    passkey.credentialID = randomIdentifier(20);
    passkey.relyingParty = request.relyingPartyIdentifier;
    passkey.userHandle = request.userID;
    passkey.userName = request.name;
    passkey.secret = randomSecret(32);

    PasskeyCredential credential;
    credential.kind = PasskeyCredential::Kind::PlatformRegistration;
    credential.credentialID = passkey.credentialID;
    // The PRF comes from the fresh secret before the store is written, so a PRF failure leaves the
    // store unchanged.
    if (request.prf)
        credential.prf = evaluatePrf(passkey.secret, *request.prf);

    std::string directory = std::filesystem::path(on.storePath).parent_path().string();
    ::mkdir(directory.c_str(), 0700); // present on an initialised virtual Mac
    // The lock spans read, append and write, so two registrations on one store cannot drop each
    // other's passkey.
    RecordLock lock(on.storePath);
    std::vector<StoredPasskey> passkeys = readPasskeyStore(on.storePath);
    passkeys.push_back(std::move(passkey));
    writePasskeyStore(on.storePath, passkeys);
    // Returned only after the store write succeeded; a write failure throws and answer delivers
    // it.
    return credential;
}

PasskeyCredential SimulatedPasskeyService::assertPasskey(const PasskeyAssertionRequest& request,
                                                         const StoredPasskey& passkey)
{
    PasskeyCredential credential;
    credential.kind = PasskeyCredential::Kind::PlatformAssertion;
    credential.credentialID = passkey.credentialID;
    // PRF output is given only when the request carries inputs keyed by this passkey's identifier.
    auto input = request.perCredentialPrfInputValues.find(passkey.credentialID);
    if (input != request.perCredentialPrfInputValues.end())
        credential.prf = evaluatePrf(passkey.secret, input->second);
    return credential;
}

}
