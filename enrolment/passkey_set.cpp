/*
 * Presents a manifest's passkeys as one list whose head is the manifest's own passkey fields,
 * rebuilds a manifest from such a list, and settles a pending password change by promoting or
 * discarding its prepared list. Opening a wrap decodes the entry's base64url salt and wrapped
 * password, derives a wrapping key from the PRF output and that salt, and opens the password under
 * associated data built from the relying party ID and the credential text. enrolledPasskeys and
 * withPasskeys are inverses, so list edits go through the flat form and back.
 */
#include "enrolment/passkey_set.h"

#include "common/errors.h"
#include "crypto/base64url.h"
#include "crypto/password_wrap.h"

#include <algorithm>

namespace ferrolatch {

namespace {

// Turns any base64url decoding failure into the ProofError with the malformed-Base64URL message,
// so every caller fails the same way.
std::vector<std::uint8_t> decoded(const std::string& text)
{
    std::optional<std::vector<std::uint8_t>> bytes = base64URLDecode(text);
    if (!bytes)
        throw ProofError(malformedBase64URLMessage);
    return std::move(*bytes);
}

}

std::vector<PasskeyEntry> enrolledPasskeys(const Manifest& manifest)
{
    // The list always has at least one entry, so front() in openWrappedPassword is always defined.
    std::vector<PasskeyEntry> passkeys {
        {manifest.credentialID, manifest.prfSalt, manifest.wrappedPassword, manifest.createdAt, manifest.passkeyLabel}};
    passkeys.insert(passkeys.end(), manifest.additionalPasskeys.begin(), manifest.additionalPasskeys.end());
    return passkeys;
}

Manifest withPasskeys(Manifest manifest, std::vector<PasskeyEntry> passkeys)
{
    // Refusing an empty list keeps the rule that a manifest always has a first passkey in its own
    // fields.
    if (passkeys.empty())
        throw ProofError("refusing to remove the last passkey");
    PasskeyEntry& first = passkeys.front();
    manifest.credentialID = std::move(first.credentialID);
    manifest.prfSalt = std::move(first.prfSalt);
    manifest.wrappedPassword = std::move(first.wrappedPassword);
    manifest.createdAt = std::move(first.createdAt);
    manifest.passkeyLabel = std::move(first.label);
    // begin() + 1 is valid because the list is not empty; a one-entry list clears
    // additionalPasskeys. With three entries, the first fills the own fields and the other two
    // become the additional list in order.
    manifest.additionalPasskeys.assign(std::make_move_iterator(passkeys.begin() + 1),
                                       std::make_move_iterator(passkeys.end()));
    return manifest;
}

// Matching is exact on the credential text; with duplicates the first one wins, and a copy of it
// is returned.
std::optional<PasskeyEntry> findPasskey(const std::vector<PasskeyEntry>& passkeys, std::string_view credentialID)
{
    auto found = std::find_if(passkeys.begin(), passkeys.end(),
                              [&](const PasskeyEntry& passkey) { return passkey.credentialID == credentialID; });
    if (found == passkeys.end())
        return std::nullopt;
    return *found;
}

Manifest finishedPasswordChange(Manifest manifest)
{
    // With no change under way, the manifest is returned unchanged.
    if (!manifest.pendingPasskeys)
        return manifest;
    // The prepared list is taken and the pending field cleared before rebuilding, so the result
    // has nothing pending; an empty prepared list fails in withPasskeys.
    std::vector<PasskeyEntry> prepared = std::move(*manifest.pendingPasskeys);
    manifest.pendingPasskeys.reset();
    return withPasskeys(std::move(manifest), std::move(prepared));
}

Manifest abandonedPasswordChange(Manifest manifest)
{
    // Only the prepared list is dropped; the current passkeys are untouched.
    manifest.pendingPasskeys.reset();
    return manifest;
}

SecretBytes openPasskeyWrap(const PasskeyEntry& passkey, const SecretBytes& prfOutput, std::string_view relyingPartyID)
{
    // Both fields are decoded before any key is derived, so a malformed entry fails with
    // ProofError rather than with an authentication failure.
    std::vector<std::uint8_t> salt = decoded(passkey.prfSalt);
    std::vector<std::uint8_t> combined = decoded(passkey.wrappedPassword);
    SecretBytes key = deriveWrappingKey(prfOutput, salt);
    // The stored credential text itself, not a re-encoding of its bytes.
    return openPassword(combined, key, wrapAssociatedData(relyingPartyID, passkey.credentialID));
}

SecretBytes openWrappedPassword(const Manifest& manifest, const SecretBytes& prfOutput,
                                std::string_view relyingPartyID)
{
    // The first entry is the manifest's own fields, so this opens only that passkey's wrap.
    return openPasskeyWrap(enrolledPasskeys(manifest).front(), prfOutput, relyingPartyID);
}

OpenedWraps openApprovedWraps(const Manifest& manifest, const PasskeyApproval& approval,
                              std::string_view relyingPartyID)
{
    // The current password is opened from the approved entry itself, as given in the approval.
    OpenedWraps opened {openPasskeyWrap(approval.passkey, approval.prfOutput, relyingPartyID), std::nullopt};
    std::optional<PasskeyEntry> prepared;
    // The prepared entry is found by the approved credential text; when the change drops that
    // passkey none is found and pending stays empty.
    if (manifest.pendingPasskeys)
        prepared = findPasskey(*manifest.pendingPasskeys, approval.passkey.credentialID);
    if (prepared)
        opened.pending = openPasskeyWrap(*prepared, approval.prfOutput, relyingPartyID);
    return opened;
}

// The decoded bytes are discarded; the first field that fails throws. An empty list passes.
void checkPasskeyFields(const std::vector<PasskeyEntry>& passkeys)
{
    for (const PasskeyEntry& passkey : passkeys) {
        decoded(passkey.prfSalt);
        decoded(passkey.wrappedPassword);
        decoded(passkey.credentialID);
    }
}

}
