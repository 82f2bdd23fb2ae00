#pragma once

#include "common/secret_bytes.h"
#include "platform/main_loop.h"
#include "platform/passkey_service.h"
#include "platform/ui.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace ferrolatch {

struct Manifest;
struct OpenedWraps;
struct PasskeyApproval;
struct PasskeyEntry;

// What a native ceremony yields: the answering credential and its first PRF
// result for the salt.
struct NativeReply {
    Bytes credentialID;
    SecretBytes prfOutput;
};

// One passkey ceremony through the platform passkey service, waited for by
// nesting the main loop with a fixed time limit. Registers a new passkey in
// mode "enroll"; asserts with the given credential in any other mode. Runs on
// the main thread only; make a new object for each caller.
class NativePasskeyCeremony final : public PasskeyAuthorizationDelegate {
public:
    using RandomSource = std::function<SecretBytes(std::size_t)>;

    NativePasskeyCeremony(MainLoop& loop, Ui& ui, PasskeyService& passkeys, RandomSource random = {});
    ~NativePasskeyCeremony() override;
    NativePasskeyCeremony(const NativePasskeyCeremony&) = delete;
    NativePasskeyCeremony& operator=(const NativePasskeyCeremony&) = delete;

    NativeReply run(std::string_view mode, std::span<const std::uint8_t> prfSalt,
                    const std::optional<Bytes>& credentialID);

    // A credential an assertion allows, with the salt its PRF is evaluated on.
    struct CredentialSalt {
        Bytes credentialID;
        Bytes prfSalt;
    };
    // Registers a new passkey; an authenticator holding one of the excluded
    // credentials refuses to make it.
    NativeReply enroll(std::span<const std::uint8_t> prfSalt, const std::vector<Bytes>& excluded);
    // One sheet that allows every one of the credentials; whichever the user
    // picks answers, with its PRF evaluated on its own salt.
    NativeReply assertAny(const std::vector<CredentialSalt>& credentials);

    Window& presentationAnchor() override { return *window; }
    void didCompleteWithAuthorization(PasskeyCredential credential) override;
    void didCompleteWithError(std::exception_ptr error) override;

private:
    using Outcome = std::variant<NativeReply, std::exception_ptr>;
    NativeReply perform(const std::function<PasskeyRequest(Bytes challenge)>& makeRequest);
    void finish(Outcome outcome);
    void timedOut();

    MainLoop& m_loop;
    Ui& m_ui;
    PasskeyService& m_passkeys;
    RandomSource m_random;
    // What the timer holds weakly: a released ceremony is never touched by it.
    std::shared_ptr<NativePasskeyCeremony*> m_self;

    std::optional<Outcome> result; // absent while pending
    std::unique_ptr<PasskeyAuthorization> authorizationController;
    std::shared_ptr<DelayedTask> timeoutTimer;
    std::unique_ptr<Window> window;
};

// A new ceremony in mode "unlock" for credentialID, whose answer must come from
// that very credential: another one would open nothing or the wrong thing.
NativeReply assertNativeCredential(MainLoop& loop, Ui& ui, PasskeyService& passkeys,
                                   std::span<const std::uint8_t> prfSalt, const Bytes& credentialID);

// One passkey sheet listing every one of the passkeys, each with its own salt;
// the passkey the user picks answers with its PRF output. Malformed fields
// fail before the sheet shows; an answer from a credential not offered fails
// with "native passkey ceremony returned a different credential".
PasskeyApproval approveWithNativePasskey(MainLoop& loop, Ui& ui, PasskeyService& passkeys,
                                        const std::vector<PasskeyEntry>& among);

// The volume password of a native volume manifest, after the user approves
// any of its passkeys. Malformed manifest fields fail before any prompt.
// Callers wipe the result once they have handed it on.
SecretBytes unwrapPasswordWithPasskey(MainLoop& loop, Ui& ui, PasskeyService& passkeys, const Manifest& manifest);
// The same, with the new password a password change under way prepared for
// the approved passkey, if any.
OpenedWraps unwrapPasswordsWithPasskey(MainLoop& loop, Ui& ui, PasskeyService& passkeys, const Manifest& manifest);

}
