#pragma once

#include "common/secret_bytes.h"
#include "enrolment/manifest.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolatch {

// What one passkey approval gives: the passkey the user picked among those
// offered, and its PRF output for that passkey's own salt.
struct PasskeyApproval {
    PasskeyEntry passkey;
    SecretBytes prfOutput;
};

// The passkeys of a manifest as one list: the first passkey (the manifest's
// own fields) first, then the others in the order they were added. Pure.

std::vector<PasskeyEntry> enrolledPasskeys(const Manifest& manifest);

// The manifest with exactly these passkeys: the first goes into the
// manifest's own fields, the rest into the list of the others. There must be
// at least one.
Manifest withPasskeys(Manifest manifest, std::vector<PasskeyEntry> passkeys);

// The entry of a credential text, if the list holds it.
std::optional<PasskeyEntry> findPasskey(const std::vector<PasskeyEntry>& passkeys, std::string_view credentialID);

// A password change under way, finished: the prepared passkeys become the
// manifest's, and nothing is pending any more.
Manifest finishedPasswordChange(Manifest manifest);
// The same change abandoned: the manifest as it was before it began.
Manifest abandonedPasswordChange(Manifest manifest);

// Opens one passkey's wrap with its PRF output. Fields that are not base64url
// fail with "browser returned malformed Base64URL"; a wrong passkey fails
// with the cipher's authentication failure.
SecretBytes openPasskeyWrap(const PasskeyEntry& passkey, const SecretBytes& prfOutput, std::string_view relyingPartyID);

// The unlock core: the password of the manifest's first passkey, opened with a known PRF output.
SecretBytes openWrappedPassword(const Manifest& manifest, const SecretBytes& prfOutput,
                                std::string_view relyingPartyID);

// What one approval opens: the password the manifest's own wrap holds for the
// approved passkey, and, while a password change is under way, the new
// password prepared for it (absent when the change drops that passkey).
struct OpenedWraps {
    SecretBytes current;
    std::optional<SecretBytes> pending;
};
OpenedWraps openApprovedWraps(const Manifest& manifest, const PasskeyApproval& approval,
                              std::string_view relyingPartyID);

// Whether every byte field of every passkey decodes, so that a damaged entry
// is refused before any prompt rather than after it: "browser returned
// malformed Base64URL" otherwise.
void checkPasskeyFields(const std::vector<PasskeyEntry>& passkeys);

}
