#pragma once

#include "common/secret_bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolatch {

// One platform passkey the virtual Mac holds for a relying party.
struct StoredPasskey {
    std::vector<std::uint8_t> credentialID;
    std::string relyingParty;
    std::vector<std::uint8_t> userHandle;
    std::string userName;
    SecretBytes secret; // 32 bytes; the PRF is keyed with it
};

// The file form: a header line, then one line per credential with tab-separated
// fields (hex identifier, relying party, hex user handle, user name, hex secret).
// The whole file is held as a secret because it carries every credential's key.
// A passkey the decoder would refuse (an empty identifier or relying party, a
// tab or line break in a text, a secret of another length) fails with a
// ProofError instead of being written.
SecretBytes encodePasskeyStore(const std::vector<StoredPasskey>& passkeys);
// Fails with a ProofError naming the first damaged line.
std::vector<StoredPasskey> decodePasskeyStore(std::span<const std::uint8_t> file);

// The iCloud Keychain's passkeys, in the user's Keychains folder.
inline constexpr std::string_view platformPasskeyStoreName = "ferrolatch-platform-passkeys.db";

// A store file read whole (a missing file holds no passkey), or replaced
// atomically with mode 0600. Callers that change one hold its RecordLock.
std::vector<StoredPasskey> readPasskeyStore(const std::string& path);
void writePasskeyStore(const std::string& path, const std::vector<StoredPasskey>& passkeys);

// Where a virtual Mac keeps the user's security keys (NAME.db each) and which
// of them are plugged in (an empty file NAME each).
std::string securityKeysDirectory(const std::string& sysroot);
std::string pluggedSecurityKeysDirectory(const std::string& sysroot);

// The platform's PRF: HMAC-SHA-256(secret, SHA-256("WebAuthn PRF" || 0x00 || salt)).
SecretBytes passkeyPrf(const SecretBytes& secret, std::span<const std::uint8_t> salt);

}
