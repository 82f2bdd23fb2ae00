#pragma once

#include "ceremony/browser_ceremony.h"
#include "enrolment/passkey_set.h"
#include "platform/main_loop.h"
#include "platform/passkey_service.h"
#include "platform/ui.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolatch {

struct Manifest;

// A passkey just made: its credential text and its PRF output for the salt.
struct NewPasskey {
    std::string credentialID;
    SecretBytes prfOutput;
};

// Runs on an approval before the user is told it succeeded: its failure (a
// wrap the PRF output does not open) is the refusal the user sees.
using ApprovalCheck = std::function<void(const PasskeyApproval&)>;

// How the commands that change a volume's passkeys meet them. Each family
// keeps its own relying party and ceremony: drives set up with init-drive
// use the platform passkey service, volumes made with enroll-volume the
// proof page in the browser.
class PasskeyCeremonies {
public:
    virtual ~PasskeyCeremonies() = default;
    virtual std::string_view relyingParty() const = 0;
    // One approval: the sheet or page offers every one of `among`, each with
    // its own salt, and the one the user picks answers, once check (if any)
    // has passed it.
    virtual PasskeyApproval approve(const std::vector<PasskeyEntry>& among, const ApprovalCheck& check) = 0;
    // A new passkey with its PRF evaluated on the salt; an authenticator that
    // holds one of the excluded passkeys makes none.
    virtual NewPasskey enroll(std::span<const std::uint8_t> salt, const std::vector<PasskeyEntry>& excluded) = 0;
};

// One approval among `among`, and the manifest's wraps it opens; the
// ceremony reports success only once they have opened.
OpenedWraps approveAndOpenWraps(PasskeyCeremonies& ceremonies, const Manifest& manifest,
                                const std::vector<PasskeyEntry>& among);

std::unique_ptr<PasskeyCeremonies> nativePasskeyCeremonies(MainLoop& loop, Ui& ui, PasskeyService& passkeys);
std::unique_ptr<PasskeyCeremonies> browserPasskeyCeremonies(BrowserCeremonyServices& ceremony);

}
