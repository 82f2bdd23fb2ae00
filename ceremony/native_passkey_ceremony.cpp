/*
 * Runs one platform passkey request, registration or assertion, synchronously by showing an anchor
 * window and spinning the MainLoop until an outcome arrives. enroll and assertAny each build their
 * request and hand it to perform, which issues it, arms a timeout and loops. The completion
 * callbacks and timedOut all end in finish, which keeps only the first outcome and stops the loop.
 * A shared pointer to the object is lent weakly to the timer, so a timer firing after destruction
 * does nothing. The free functions wrap this path: one checks a single credential, one maps a
 * reply back to a manifest passkey, and two open password wraps with it.
 */
#include "ceremony/native_passkey_ceremony.h"

#include "common/constants.h"
#include "common/errors.h"
#include "common/on_failure.h"
#include "crypto/base64url.h"
#include "crypto/password_wrap.h"
#include "crypto/random.h"
#include "enrolment/manifest.h"
#include "enrolment/passkey_set.h"

#include <algorithm>

namespace ferrolatch {

namespace {

// A fresh random challenge of this size is drawn for every request, and a user ID of this size for
// every registration.
constexpr std::size_t challengeSize = 32;
constexpr std::size_t userIDSize = 32;

// Request fields take plain Bytes, so the random secret is copied out of its wrapper.
Bytes bytesOf(const SecretBytes& secret) { return Bytes(secret.bytes().begin(), secret.bytes().end()); }

}

// With no random source given, randomBytes is used.
NativePasskeyCeremony::NativePasskeyCeremony(MainLoop& loop, Ui& ui, PasskeyService& passkeys, RandomSource random)
    : m_loop(loop)
    , m_ui(ui)
    , m_passkeys(passkeys)
    , m_random(random ? std::move(random) : RandomSource([](std::size_t count) { return randomBytes(count); }))
    , m_self(std::make_shared<NativePasskeyCeremony*>(this))
{
    // Created once per ceremony; perform shows it and hides it again on each run.
    window = m_ui.createWindow({"Ferrolatch", {460, 180}, true, true});
}

NativePasskeyCeremony::~NativePasskeyCeremony()
{
    // A pending timeout must not fire for a ceremony that no longer exists.
    if (timeoutTimer)
        timeoutTimer->cancel();
}

NativeReply NativePasskeyCeremony::run(std::string_view mode, std::span<const std::uint8_t> prfSalt,
                                       const std::optional<Bytes>& credentialID)
{
    // Enrolment through run excludes no existing credential.
    if (mode == "enroll")
        return enroll(prfSalt, {});
    if (!credentialID)
        throw ProofError("native assertion requires a credential identifier");
    // Unlock asserts just the given credential with the given salt.
    return assertAny({{*credentialID, Bytes(prfSalt.begin(), prfSalt.end())}});
}

NativeReply NativePasskeyCeremony::enroll(std::span<const std::uint8_t> prfSalt, const std::vector<Bytes>& excluded)
{
    return perform([&](Bytes challenge) -> PasskeyRequest {
        PasskeyRegistrationRequest registration;
        registration.relyingPartyIdentifier = std::string(relyingPartyDomain);
        registration.challenge = std::move(challenge);
        registration.userID = bytesOf(m_random(userIDSize));
        registration.name = "Ferrolatch";
        registration.displayName = "Ferrolatch disk unlock";
        registration.userVerification = UserVerification::Required;
        // Only the first PRF input is set: the salt.
        registration.prf = PrfInputValues {Bytes(prfSalt.begin(), prfSalt.end()), std::nullopt};
        registration.excludedCredentials = excluded;
        return registration;
    });
}

NativeReply NativePasskeyCeremony::assertAny(const std::vector<CredentialSalt>& credentials)
{
    if (credentials.empty())
        throw ProofError("native assertion requires a credential identifier");
    return perform([&](Bytes challenge) -> PasskeyRequest {
        PasskeyAssertionRequest assertion;
        assertion.relyingPartyIdentifier = std::string(relyingPartyDomain);
        assertion.challenge = std::move(challenge);
        assertion.userVerification = UserVerification::Required;
        // One sheet for all of them; each credential's PRF is evaluated on its own salt.
        for (const CredentialSalt& credential : credentials) {
            assertion.allowedCredentials.push_back(credential.credentialID);
            // Keyed by credential ID, so a repeated ID keeps the later salt.
            assertion.perCredentialPrfInputValues[credential.credentialID] = {credential.prfSalt, std::nullopt};
        }
        return assertion;
    });
}

NativeReply NativePasskeyCeremony::perform(const std::function<PasskeyRequest(Bytes challenge)>& makeRequest)
{
    // Cleared so that an earlier run's outcome cannot end this run's loop at once.
    result.reset();
    // Leaving run returns the ceremony to idle whichever way it leaves.
    // Hiding the anchor never decides the outcome; the run's own result stands.
    auto idle = atScopeExit([this] {
        if (timeoutTimer)
            timeoutTimer->cancel();
        timeoutTimer.reset();
        authorizationController.reset();
        window->orderOut();
    });

    m_ui.prepareApplication();
    window->makeKeyAndOrderFront();
    m_ui.activate();

    // The challenge is made before the request is sent, and makeRequest fills in everything else.
    PasskeyRequest request = makeRequest(bytesOf(m_random(challengeSize)));
    // The controller is kept so that timedOut can cancel it.
    authorizationController = m_passkeys.performRequest(request, *this);

    std::weak_ptr<NativePasskeyCeremony*> weak = m_self;
    timeoutTimer = m_loop.postAfter(ceremonyTimeout, [weak] {
        if (auto self = weak.lock())
            (*self)->timedOut();
    });

    // run may return without an outcome; the loop continues until finish has stored one.
    while (!result)
        m_loop.run();

    // An error outcome is rethrown; otherwise the reply is returned.
    Outcome outcome = std::move(*result);
    if (auto* error = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*error);
    return std::move(std::get<NativeReply>(outcome));
}

void NativePasskeyCeremony::didCompleteWithAuthorization(PasskeyCredential credential)
{
    switch (credential.kind) {
    case PasskeyCredential::Kind::PlatformRegistration:
        // A registration without a first PRF result fails instead of enrolling a key-less passkey.
        if (!credential.prf || !credential.prf->first)
            return finish(std::make_exception_ptr(ProofError("new native passkey returned no PRF output")));
        return finish(NativeReply {std::move(credential.credentialID), std::move(*credential.prf->first)});
    case PasskeyCredential::Kind::PlatformAssertion:
        // An assertion's PRF output always carries its first result; treat a
        // missing one like a missing output rather than returning no key.
        if (!credential.prf || !credential.prf->first)
            return finish(std::make_exception_ptr(ProofError("native passkey assertion returned no PRF output")));
        return finish(NativeReply {std::move(credential.credentialID), std::move(*credential.prf->first)});
    case PasskeyCredential::Kind::Other:
        break;
    }
    // Reached only for Kind::Other.
    finish(std::make_exception_ptr(ProofError("native passkey ceremony returned an unexpected credential type")));
}

void NativePasskeyCeremony::didCompleteWithError(std::exception_ptr error)
{
    finish(std::move(error));
}

void NativePasskeyCeremony::timedOut()
{
    // After an outcome, a late timer changes nothing.
    if (result)
        return;
    // The service may answer the cancellation at once; that answer then stands.
    if (authorizationController)
        authorizationController->cancel();
    // If cancel already led to finish, this call is ignored.
    finish(std::make_exception_ptr(ProofError("native passkey ceremony timed out")));
}

void NativePasskeyCeremony::finish(Outcome outcome)
{
    if (result)
        return; // the first of completion, failure and time-out wins
    result = std::move(outcome);
    // The posted empty task makes a loop that is waiting for work notice the stop.
    m_loop.stop();
    m_loop.post([] {}); // wakes the loop so that it notices the stop
}

NativeReply assertNativeCredential(MainLoop& loop, Ui& ui, PasskeyService& passkeys,
                                   std::span<const std::uint8_t> prfSalt, const Bytes& credentialID)
{
    NativePasskeyCeremony ceremony(loop, ui, passkeys);
    NativeReply reply = ceremony.run("unlock", prfSalt, credentialID);
    // Only one credential was allowed, so any other ID is refused.
    if (reply.credentialID != credentialID)
        throw ProofError("native passkey ceremony returned a different credential");
    return reply;
}

PasskeyApproval approveWithNativePasskey(MainLoop& loop, Ui& ui, PasskeyService& passkeys,
                                        const std::vector<PasskeyEntry>& among)
{
    // Fields are checked before decoding; offered keeps the order of among, so an index in one
    // matches the other.
    checkPasskeyFields(among);
    std::vector<NativePasskeyCeremony::CredentialSalt> offered;
    for (const PasskeyEntry& passkey : among)
        offered.push_back({*base64URLDecode(passkey.credentialID), *base64URLDecode(passkey.prfSalt)});

    NativePasskeyCeremony ceremony(loop, ui, passkeys);
    NativeReply reply = ceremony.assertAny(offered);
    // The reply's ID is mapped back to its manifest entry by index.
    for (std::size_t index = 0; index < among.size(); ++index)
        if (offered[index].credentialID == reply.credentialID)
            return {among[index], std::move(reply.prfOutput)};
    throw ProofError("native passkey ceremony returned a different credential");
}

OpenedWraps unwrapPasswordsWithPasskey(MainLoop& loop, Ui& ui, PasskeyService& passkeys, const Manifest& manifest)
{
    PasskeyApproval approval = approveWithNativePasskey(loop, ui, passkeys, enrolledPasskeys(manifest));
    return openApprovedWraps(manifest, approval, relyingPartyDomain);
}

SecretBytes unwrapPasswordWithPasskey(MainLoop& loop, Ui& ui, PasskeyService& passkeys, const Manifest& manifest)
{
    // Only the current password is returned from the opened wraps.
    return unwrapPasswordsWithPasskey(loop, ui, passkeys, manifest).current;
}

}
